#ifndef EXCEPTION_TEXT_HPP_
#define EXCEPTION_TEXT_HPP_

// Shared by the rclcpp tests that compare error texts.
#include <gtest/gtest.h>

#include <exception>
#include <string>

// The text of the Exception that f throws; a test failure (and "") when f
// throws something else or nothing at all.
template<typename Exception, typename F>
std::string what_of(F && f)
{
  try {
    f();
  } catch (const Exception & e) {
    return e.what();
  } catch (const std::exception & e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

#endif  // EXCEPTION_TEXT_HPP_
