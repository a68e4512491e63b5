/*
 * Generates a family of smart-pointer aliases for a type from one macro call, with the forwarding
 * macros first declaring the class or struct and then passing its name to the shared alias list.
 */
#pragma once

#include <memory>

/// Declares C and the pointer aliases MoveIt code uses for it (CPtr, CConstPtr, ...).
#define MOVEIT_DECLARE_PTR(Name, Type)                                                                                 \
  using Name##Ptr = std::shared_ptr<Type>;                                                                             \
  using Name##ConstPtr = std::shared_ptr<const Type>;                                                                  \
  using Name##WeakPtr = std::weak_ptr<Type>;                                                                           \
  using Name##ConstWeakPtr = std::weak_ptr<const Type>;                                                                \
  using Name##UniquePtr = std::unique_ptr<Type>;                                                                       \
  using Name##ConstUniquePtr = std::unique_ptr<const Type>

// One token serves as both prefix and type, so Foo gives FooPtr as std::shared_ptr<Foo>.
#define MOVEIT_DECLARE_PTR_MEMBER(Type) MOVEIT_DECLARE_PTR(Type, Type)

// The last alias ends without a semicolon, so the place of use must supply it.
#define MOVEIT_CLASS_FORWARD(C)                                                                                        \
  class C;                                                                                                             \
  MOVEIT_DECLARE_PTR(C, C)

// Separate from the class form so that the declaration's keyword matches a type defined as a
// struct.
#define MOVEIT_STRUCT_FORWARD(C)                                                                                       \
  struct C;                                                                                                            \
  MOVEIT_DECLARE_PTR(C, C)
