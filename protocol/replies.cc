#include "protocol/replies.h"

#include "protocol/protocol.h"

namespace protocol {
namespace {

// Every message the server sends to a client carries the request's token when the request had one.
constexpr FieldSpec kToken{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional};

constexpr FieldSpec kAcknowledgementFields[] = {{.name = kGetIt, .type = B_STRING_TYPE}, kToken};
// "Training did not converge" also tells how far training came; every other error text has no more fields.
constexpr FieldSpec kErrorFields[] = {
    {.name = kCognfluxErr, .type = B_STRING_TYPE},
    {.name = kPasses, .type = B_INT32_TYPE, .presence = Presence::kOptional},
    {.name = kUnlearned, .type = B_INT32_TYPE, .presence = Presence::kOptional},
    // The learn's "time_limit", when that is what ended its training.
    {.name = kTimeLimit, .type = B_DOUBLE_TYPE, .presence = Presence::kOptional},
    kToken,
};
constexpr FieldSpec kLearnFields[] = {
    {.name = kLearningResult, .type = B_STRING_TYPE},
    {.name = kPasses, .type = B_INT32_TYPE},
    {.name = kUnlearned, .type = B_INT32_TYPE},
    // What the validation found at the best pass, for a learn with "validation_fraction"; the accuracy only
    // when the targets are classes.
    {.name = kBestPass, .type = B_INT32_TYPE, .presence = Presence::kOptional},
    {.name = kValidationError, .type = B_DOUBLE_TYPE, .presence = Presence::kOptional},
    {.name = kValidationAccuracy, .type = B_DOUBLE_TYPE, .presence = Presence::kOptional},
    kToken,
};
constexpr FieldSpec kThinkFields[] = {
    {.name = kYouSend, .type = B_DOUBLE_TYPE, .shape = Shape::kList},
    {.name = kIThink, .type = B_DOUBLE_TYPE, .shape = Shape::kList},
    {.name = kNumberScheme, .type = B_INT32_TYPE},
    {.name = kInputNeurons, .type = B_INT32_TYPE},
    {.name = kOutputNeurons, .type = B_INT32_TYPE},
    // The store's name of the network that answered, for a think request with "with_file".
    {.name = kFile, .type = B_STRING_TYPE, .presence = Presence::kOptional},
    kToken,
};
// The figures of an evaluation; those of classes only when the targets are classes (backprop/evaluation.h).
constexpr FieldSpec kEvaluateFields[] = {
    {.name = kEvaluatedRows, .type = B_INT32_TYPE},
    {.name = kMeanSquaredError, .type = B_DOUBLE_TYPE},
    {.name = kAccuracy, .type = B_DOUBLE_TYPE, .presence = Presence::kOptional},
    {.name = kLogLoss, .type = B_DOUBLE_TYPE, .presence = Presence::kOptional},
    {.name = kClassCount, .type = B_INT32_TYPE, .presence = Presence::kOptional},
    {.name = kConfusion, .type = B_INT32_TYPE, .shape = Shape::kList, .presence = Presence::kOptional},
    {.name = kFile, .type = B_STRING_TYPE, .presence = Presence::kOptional},
    kToken,
};
constexpr FieldSpec kProgressFields[] = {
    {.name = kProgressPass, .type = B_INT32_TYPE},
    {.name = kProgressLearned, .type = B_INT32_TYPE},
    {.name = kProgressPatterns, .type = B_INT32_TYPE},
    {.name = kProgressSeconds, .type = B_DOUBLE_TYPE},
    // The mean squared error of the pass, for a learn request with "progress_error".
    {.name = kProgressPassError, .type = B_DOUBLE_TYPE, .presence = Presence::kOptional},
    kToken,
};

constexpr MessageFields kReplies[] = {
    {kAcknowledgement, kAcknowledgementFields}, {kErrorReply, kErrorFields},       {kLearnReply, kLearnFields},
    {kThinkReply, kThinkFields},                {kLearnProgress, kProgressFields}, {kEvaluateReply, kEvaluateFields},
};

}  // namespace

std::span<const MessageFields> Reply_Descriptions() { return kReplies; }

}  // namespace protocol
