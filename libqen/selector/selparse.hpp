// Message selector parser and compiler: scans a selector text into tokens, builds the expression
// tree, checks and folds it, and writes the compiled form ("selbytes") that a consumer's creation
// request carries. Pure computation on the caller's thread; the header-field table is immutable
// after the first use and shared by all threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "selobj.hpp"
#include "selop.hpp"
#include "seltok.hpp"
#include "stream.hpp"
#include "zarn/status.h"

namespace qen {

// A parse or check failure: a fixed reason text and a character position (1-based for scanner
// errors, the token's position or 0 for structural ones).
struct Exception {
    const char* reason = "";
    int position = 0;
};

using SelectorException = std::optional<Exception>;

Exception Exception_create(const char* reason, int position);

// A selector being compiled.
struct Selector {
    int position = 0;        // scan position
    int length = 0;          // length of the trimmed text
    TypedObjectPtr root;     // a TOK_EXPRESSION token whose vector holds the scanned tokens
    std::string charbuf;     // scratch for string literals
    std::string selchars;    // the trimmed copy of the text
    TypedObjectPtr expressionTree;  // result of Selector_buildTree; null for an empty selector
};

using SelectorPtr = std::unique_ptr<Selector>;

// Deepest nesting of groups and operators a selector may have; deeper ones are refused.
inline constexpr int kSelectorMaxDepth = 512;

// Fills the header-field table; the library's set-up calls it once. ZARN_NO_MEMORY on failure.
// The table is also built on first use, so calling this is not a precondition.
zarn_status Selector_initParser();
// Counterpart of Selector_initParser at library tear-down (the table is static: nothing to free).
void Selector_destroyParser();

// Scans `text` (may be null) into a new selector. Empty or blank text gives a selector without
// tokens. On failure `*selector` is left null.
SelectorException Selector_create(const char* text, SelectorPtr* selector);

// Builds, checks and folds the tree into selector->expressionTree (null for no tokens). On failure
// the tree and token list are freed.
SelectorException Selector_buildTree(Selector* selector);

// Writes the compiled form of the tree into a new stream that the caller releases with
// ZarnxStream_destroy; `*stream` stays null for an empty tree and on failure.
SelectorException Selector_getWire(Selector* selector, ZarnxStream** stream);

// 22 when the tree is an operation, 31/32 for the literal TRUE/FALSE, else 0.
int Selector_getSelectorExpressionType(const Selector* selector);

// Frees everything the selector holds (also done by SelectorPtr's destructor).
void Selector_destroy(SelectorPtr selector);

// Checks and folds the subtree held by `*node` in place; may replace it by a literal token.
SelectorException collapseOperation(TypedObjectPtr* node);

// Operand type (1..6) of a node, or an exception for a node that cannot be an operand.
SelectorException getOperandType(const TypedObject* node, int* operandType);

// -1 unless both are string literal tokens; else 1 for equal texts, 0 otherwise.
int compareStrings(const TypedObject* a, const TypedObject* b);
// -1 unless both are numeric literal tokens; else 1 when equal, 0 otherwise.
int is_equal(const TypedObject* a, const TypedObject* b);
// -1 unless both are numeric literal tokens; else the truth (1/0) of a op b.
int compare(ZarnxTokenType op, const TypedObject* a, const TypedObject* b);

// Entry point for the session layer: compiles `text` for a consumer's creation request.
// Null, empty or blank text: ZARN_OK with `*selbytes` empty (no compiled form to send).
// A selector that does not compile: ZARN_INVALID_SELECTOR, `*selbytes` empty, the reason recorded
// in the thread's error context and, when given, copied to `*reason` and `*position`.
zarn_status Selector_compile(const char* text, std::vector<uint8_t>* selbytes,
                             std::string* reason = nullptr, int* position = nullptr);

}  // namespace qen
