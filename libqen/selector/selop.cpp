// Operation nodes of the selector tree: constructors from operands or from ranges of a token list.
// Used by the selector tree builder.
#include "selop.hpp"

namespace qen {

OperationPtr Operation_create1(ZarnxTokenType op, TypedObjectPtr left, TypedObjectPtr right, int position) {
    auto operation = std::make_unique<Operation>();
    operation->op = op;
    operation->left = std::move(left);
    operation->right = std::move(right);
    operation->position = position;
    return operation;
}

namespace {

// Moves tokens[start..end] (inclusive) into a new vector; an empty or out-of-range span gives null.
TypedObjectPtr takeRange(TypedVector& tokens, size_t start, size_t end) {
    if (start > end || end >= tokens.size()) return nullptr;
    TypedVector part;
    part.reserve(end - start + 1);
    for (size_t i = start; i <= end; ++i) part.push_back(std::move(tokens[i]));
    return normalizeExpr1(TypedObject_createVector(std::move(part)));
}

}  // namespace

OperationPtr Operation_create2(TypedVector& tokens, ZarnxTokenType op, size_t index, int position) {
    TypedObjectPtr left = index > 0 ? takeRange(tokens, 0, index - 1) : nullptr;
    TypedObjectPtr right = index + 1 < tokens.size() ? takeRange(tokens, index + 1, tokens.size() - 1) : nullptr;
    // Release the consumed list now: the caller recurses into the sides while it still holds it.
    TypedVector().swap(tokens);
    return Operation_create1(op, std::move(left), std::move(right), position);
}

OperationPtr Operation_create3(TypedVector& tokens, bool not_, ZarnxTokenType op, size_t leftStart,
                               size_t leftEnd, size_t rightStart, size_t rightEnd, int position) {
    auto operation = Operation_create1(op, takeRange(tokens, leftStart, leftEnd),
                                       takeRange(tokens, rightStart, rightEnd), position);
    TypedVector().swap(tokens);
    operation->not_ = not_;
    return operation;
}

TypedObjectPtr normalizeExpr1(TypedObjectPtr expr) {
    while (expr && expr->type == OBJECT_TYPE_VECTOR && expr->vector.size() == 1) {
        ZarnxSelectorToken* token = TypedObject_asToken(expr->vector[0].get());
        if (token == nullptr || token->type != TOK_EXPRESSION || !token->value ||
            token->value->type != OBJECT_TYPE_VECTOR)
            break;
        TypedObjectPtr inner = std::move(token->value);
        expr = std::move(inner);
    }
    return expr;
}

}  // namespace qen
