/*
 * Walks a protobuf message by reflection to find any string or bytes field longer than
 * kMaxTextBytes, descending into nested and repeated messages. OversizedText returns the full name
 * of the first field that is too long, or an empty string when all fit. CheckTextSizes turns such
 * a name into an INVALID_ARGUMENT status that names the field and the limit.
 */
#include "kest/scsiplugin/request_bounds.h"

#include <google/protobuf/descriptor.h>

#include <vector>

namespace kest::scsiplugin {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string OversizedText(const Message &message) {
    const Reflection *reflection = message.GetReflection();
    std::vector<const FieldDescriptor *> fields;
    reflection->ListFields(message, &fields);  // only those that are set
    // Reflection may build the value in scratch instead of referring to stored data, so scratch
    // must outlive each text reference.
    std::string scratch;
    for (const FieldDescriptor *field : fields) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            // A singular field counts as one element, so both cases share the loop.
            int n = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
            for (int i = 0; i < n; ++i) {
                const std::string &text = field->is_repeated()
                                              ? reflection->GetRepeatedStringReference(message, field, i, &scratch)
                                              : reflection->GetStringReference(message, field, &scratch);
                // The first field over the limit ends the whole walk. CPPTYPE_STRING covers bytes
                // fields as well as strings.
                if (text.size() > kMaxTextBytes) return field->full_name();
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            int n = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
            for (int i = 0; i < n; ++i) {
                const Message &inner = field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                                            : reflection->GetMessage(message, field);
                // A too-long text at any depth is reported by its own field's name, not by the
                // name of the enclosing message field.
                std::string name = OversizedText(inner);
                if (!name.empty()) return name;
            }
        }
    }
    return "";
}

grpc::Status CheckTextSizes(const Message &message) {
    std::string field = OversizedText(message);
    // An empty name means every text fits.
    if (field.empty()) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        field + " is longer than " + std::to_string(kMaxTextBytes) + " bytes");
}

}  // namespace kest::scsiplugin
