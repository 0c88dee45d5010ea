// The input as a command line: words separated by NUL bytes, after a fixed
// argument zero.
#pragma once

#include <string>
#include <vector>

namespace kest::fuzz {

// Owns the words and hands out a null-terminated array of pointers into them, as main expects;
// argv() is valid only while this object lives.
class Argv {
public:
    Argv(const char *program, const uint8_t *data, size_t size, size_t max_words = 16) {
        words_.push_back(program);
        std::string word;
        // Consecutive NULs give empty words: "a\0\0b" yields "a", "" and "b" after argument zero,
        // which counts toward max_words.
        for (size_t i = 0; i < size && words_.size() < max_words; ++i) {
            if (data[i] == '\0') {
                words_.push_back(word);
                word.clear();
            } else {
                word += static_cast<char>(data[i]);
            }
        }
        if (!word.empty() && words_.size() < max_words) words_.push_back(word);
        // Pointers are taken only once words_ is complete, since a later push_back could
        // reallocate it and move the strings.
        for (std::string &w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

}  // namespace kest::fuzz
