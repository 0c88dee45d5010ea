// How large the texts in a request may be. Real ids (plugin ids, LUN ids,
// serials, task keys) are tens of bytes; every one is copied into the
// registry, the task table, each pushed command and the plugin list, so one
// of megabytes would cost that many times over and could push the list
// answer past what a client takes.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

#include <grpcpp/grpcpp.h>

namespace kest::scsiplugin {

constexpr size_t kMaxTextBytes = 1024;

// The full name of the first text field (nested messages included) longer
// than kMaxTextBytes, or "" when every one fits.
std::string OversizedText(const google::protobuf::Message &message);

// INVALID_ARGUMENT naming that field, or OK.
grpc::Status CheckTextSizes(const google::protobuf::Message &message);

}  // namespace kest::scsiplugin
