// Typed values of the selector parser: the one node type that holds a text, a list, a token, an
// operation node or a number. The scanner, the tree builder and the compiler pass these around.
// Ownership is plain: a TypedObject owns what it holds; a node shared by two parents is cloned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qen {

enum TypedObjectType : int {
    OBJECT_TYPE_STRING = 1,
    OBJECT_TYPE_VECTOR = 2,
    OBJECT_TYPE_TOKEN = 3,
    OBJECT_TYPE_OPERATION = 4,
    OBJECT_TYPE_LONG = 5,
    OBJECT_TYPE_DOUBLE = 6,
};

struct ZarnxSelectorToken;
struct Operation;
struct TypedObject;

using TypedObjectPtr = std::unique_ptr<TypedObject>;
using TypedVector = std::vector<TypedObjectPtr>;

// One typed value; only the member that matches `type` is meaningful.
struct TypedObject {
    TypedObjectType type = OBJECT_TYPE_STRING;
    std::string text;                            // OBJECT_TYPE_STRING
    TypedVector vector;                          // OBJECT_TYPE_VECTOR
    std::unique_ptr<ZarnxSelectorToken> token;   // OBJECT_TYPE_TOKEN
    std::unique_ptr<Operation> operation;        // OBJECT_TYPE_OPERATION
    int64_t longValue = 0;                       // OBJECT_TYPE_LONG
    double doubleValue = 0.0;                    // OBJECT_TYPE_DOUBLE

    TypedObject();
    ~TypedObject();
    TypedObject(const TypedObject&) = delete;
    TypedObject& operator=(const TypedObject&) = delete;
};

// Constructors of each kind. They throw std::bad_alloc only.
TypedObjectPtr TypedObject_createString(std::string text);
TypedObjectPtr TypedObject_createVector();
TypedObjectPtr TypedObject_createVector(TypedVector elements);
TypedObjectPtr TypedObject_createToken(std::unique_ptr<ZarnxSelectorToken> token);
TypedObjectPtr TypedObject_createOperation(std::unique_ptr<Operation> operation);
TypedObjectPtr TypedObject_createLong(int64_t value);
TypedObjectPtr TypedObject_createDouble(double value);

// Deep copy; used where one subtree has two parents (the BETWEEN rewrite). Null in, null out.
TypedObjectPtr TypedObject_clone(const TypedObject* object);

// The token held by `object`, or null when it holds something else (or is null).
ZarnxSelectorToken* TypedObject_asToken(const TypedObject* object);
// The operation held by `object`, or null when it holds something else (or is null).
Operation* TypedObject_asOperation(const TypedObject* object);

}  // namespace qen
