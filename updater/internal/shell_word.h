// Building shell command lines from paths and names that come from outside.
#pragma once

#include <string>

namespace kest::updater {

// One shell word: unchanged when every character is taken literally by the
// shell, else single-quoted, so "$(...)", quotes, blanks and semicolons stay
// part of the name.
std::string ShellWord(const std::string &word);

}  // namespace kest::updater
