// Operation nodes of the selector tree: an operator with its left and right operands. Built by the
// selector parser (selparse), folded and serialised by it.
#pragma once

#include <memory>

#include "selobj.hpp"
#include "seltok.hpp"

namespace qen {

struct Operation {
    bool not_ = false;  // IS NOT NULL, NOT IN, NOT LIKE, NOT BETWEEN
    ZarnxTokenType op = TOK_ZERO;
    TypedObjectPtr left;
    TypedObjectPtr right;  // absent for NOT and for unary + and -
    int position = 0;
    bool between = false;  // produced by rewriting a BETWEEN
};

using OperationPtr = std::unique_ptr<Operation>;

// An operation over two given operands (either may be null).
OperationPtr Operation_create1(ZarnxTokenType op, TypedObjectPtr left, TypedObjectPtr right, int position);

// An operation over the elements before and after `index` of `tokens` (each side moved out into a
// vector; a side with no element is null). `tokens` is emptied; the operator token is dropped.
OperationPtr Operation_create2(TypedVector& tokens, ZarnxTokenType op, size_t index, int position);

// An operation over the inclusive ranges [leftStart, leftEnd] and [rightStart, rightEnd] of
// `tokens` (an empty range, start > end, gives a null side). `tokens` is emptied; elements outside
// the ranges are dropped.
OperationPtr Operation_create3(TypedVector& tokens, bool not_, ZarnxTokenType op, size_t leftStart,
                               size_t leftEnd, size_t rightStart, size_t rightEnd, int position);

// Strips any chain of one-element vectors whose only element is a group token, keeping the
// group's vector; anything else is returned unchanged.
TypedObjectPtr normalizeExpr1(TypedObjectPtr expr);

}  // namespace qen
