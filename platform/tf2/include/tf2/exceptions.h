#ifndef TF2__EXCEPTIONS_H_
#define TF2__EXCEPTIONS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tf2/visibility_control.h"

namespace tf2
{

enum class TF2Error : std::uint8_t
{
  TF2_NO_ERROR = 0,
  TF2_LOOKUP_ERROR = 1,
  TF2_CONNECTIVITY_ERROR = 2,
  TF2_EXTRAPOLATION_ERROR = 3,
  TF2_INVALID_ARGUMENT_ERROR = 4,
  TF2_TIMEOUT_ERROR = 5,
  TF2_TRANSFORM_ERROR = 6
};

// The classes are exported so their type information is one and the same in
// every library: a catch in product code must match a throw in libtf2.

// Base of every tf2 error; callers usually catch only this.
class TF2_PUBLIC TransformException : public std::runtime_error
{
public:
  explicit TransformException(const std::string & errorDescription)
  : std::runtime_error(errorDescription) {}
};

// Two frames exist but are in different trees.
class TF2_PUBLIC ConnectivityException : public TransformException
{
public:
  explicit ConnectivityException(const std::string & errorDescription)
  : TransformException(errorDescription) {}
};

// A frame that was asked for is not known.
class TF2_PUBLIC LookupException : public TransformException
{
public:
  explicit LookupException(const std::string & errorDescription)
  : TransformException(errorDescription) {}
};

// The requested time lies outside the data held for an edge of the chain.
class TF2_PUBLIC ExtrapolationException : public TransformException
{
public:
  explicit ExtrapolationException(const std::string & errorDescription)
  : TransformException(errorDescription) {}
};

// Malformed input, e.g. an empty frame id.
class TF2_PUBLIC InvalidArgumentException : public TransformException
{
public:
  explicit InvalidArgumentException(const std::string & errorDescription)
  : TransformException(errorDescription) {}
};

// A wait for a transform ran out.
class TF2_PUBLIC TimeoutException : public TransformException
{
public:
  explicit TimeoutException(const std::string & errorDescription)
  : TransformException(errorDescription) {}
};

}  // namespace tf2

#endif  // TF2__EXCEPTIONS_H_
