// Typed values of the selector parser: constructors, deep copy and kind checks. Used by the
// selector scanner, tree builder and compiler.
#include "selobj.hpp"

#include "selop.hpp"
#include "seltok.hpp"

namespace qen {

// Defined here, where ZarnxSelectorToken and Operation are complete types, so the unique_ptr
// members of TypedObject can be destroyed.
TypedObject::TypedObject() = default;
TypedObject::~TypedObject() = default;

TypedObjectPtr TypedObject_createString(std::string text) {
    auto object = std::make_unique<TypedObject>();
    object->type = OBJECT_TYPE_STRING;
    object->text = std::move(text);
    return object;
}

TypedObjectPtr TypedObject_createVector() {
    auto object = std::make_unique<TypedObject>();
    object->type = OBJECT_TYPE_VECTOR;
    return object;
}

// Builds an empty vector object first, so the type tag is set before the elements are moved in.
TypedObjectPtr TypedObject_createVector(TypedVector elements) {
    auto object = TypedObject_createVector();
    object->vector = std::move(elements);
    return object;
}

TypedObjectPtr TypedObject_createToken(std::unique_ptr<ZarnxSelectorToken> token) {
    auto object = std::make_unique<TypedObject>();
    object->type = OBJECT_TYPE_TOKEN;
    object->token = std::move(token);
    return object;
}

TypedObjectPtr TypedObject_createOperation(std::unique_ptr<Operation> operation) {
    auto object = std::make_unique<TypedObject>();
    object->type = OBJECT_TYPE_OPERATION;
    object->operation = std::move(operation);
    return object;
}

TypedObjectPtr TypedObject_createLong(int64_t value) {
    auto object = std::make_unique<TypedObject>();
    object->type = OBJECT_TYPE_LONG;
    object->longValue = value;
    return object;
}

TypedObjectPtr TypedObject_createDouble(double value) {
    auto object = std::make_unique<TypedObject>();
    object->type = OBJECT_TYPE_DOUBLE;
    object->doubleValue = value;
    return object;
}

// Copies every scalar member whatever the type tag is. It recurses into vector elements, a token's
// value and an operation's operands, so a subtree of depth d costs d nested calls.
TypedObjectPtr TypedObject_clone(const TypedObject* object) {
    if (object == nullptr) return nullptr;
    auto copy = std::make_unique<TypedObject>();
    copy->type = object->type;
    copy->text = object->text;
    copy->longValue = object->longValue;
    copy->doubleValue = object->doubleValue;
    copy->vector.reserve(object->vector.size());
    for (const auto& element : object->vector) copy->vector.push_back(TypedObject_clone(element.get()));
    // Each token field is copied by name. A field added to ZarnxSelectorToken is left at its
    // default in clones unless it is also added here.
    if (object->token) {
        auto token = std::make_unique<ZarnxSelectorToken>();
        const ZarnxSelectorToken& from = *object->token;
        token->position = from.position;
        token->type = from.type;
        token->flags = from.flags;
        token->operandType = from.operandType;
        token->propertyId = from.propertyId;
        token->value = TypedObject_clone(from.value.get());
        token->escapeIndex = from.escapeIndex;
        copy->token = std::move(token);
    }
    // Operands are cloned recursively; the BETWEEN rewrite relies on this to give each comparison
    // its own copy of the tested operand.
    if (object->operation) {
        auto operation = std::make_unique<Operation>();
        const Operation& from = *object->operation;
        operation->not_ = from.not_;
        operation->op = from.op;
        operation->left = TypedObject_clone(from.left.get());
        operation->right = TypedObject_clone(from.right.get());
        operation->position = from.position;
        operation->between = from.between;
        copy->operation = std::move(operation);
    }
    return copy;
}

// Checks the type tag, not just the pointer, so an object that holds a token but is tagged
// otherwise yields null.
ZarnxSelectorToken* TypedObject_asToken(const TypedObject* object) {
    if (object == nullptr || object->type != OBJECT_TYPE_TOKEN) return nullptr;
    return object->token.get();
}

// Same check as TypedObject_asToken, against OBJECT_TYPE_OPERATION.
Operation* TypedObject_asOperation(const TypedObject* object) {
    if (object == nullptr || object->type != OBJECT_TYPE_OPERATION) return nullptr;
    return object->operation.get();
}

}  // namespace qen
