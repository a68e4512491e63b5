#ifndef RCLCPP__WAITABLE_HPP_
#define RCLCPP__WAITABLE_HPP_

#include <memory>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

/// A user-defined executable entity (what action servers and clients are
/// made of in rclcpp). Derived classes say whether they are ready, hand out
/// their data and execute it; call notify() whenever they become ready so the
/// executor serving their group wakes up.
class RCLCPP_PUBLIC Waitable : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Waitable)

  RCLCPP_PUBLIC
  ~Waitable() override;

  /// True if take_data() has something to give now.
  virtual bool is_ready() = 0;

  /// Claims the data of one execution (may return null).
  virtual std::shared_ptr<void> take_data() = 0;

  /// Runs the callbacks for data from take_data().
  virtual void execute(std::shared_ptr<void> & data) = 0;

  Kind executable_kind() const override {return Kind::Waitable;}

  RCLCPP_PUBLIC
  bool has_work(std::chrono::nanoseconds & wait_hint) override;

  RCLCPP_PUBLIC
  bool take(detail::TakenWork & work) override;

  RCLCPP_PUBLIC
  void execute(detail::TakenWork & work) override;

  RCLCPP_PUBLIC
  bool exchange_in_use_by_wait_set_state(bool in_use_state);

private:
  std::mutex take_mutex_;
  std::atomic<bool> in_use_by_wait_set_{false};
};

}  // namespace rclcpp

#endif  // RCLCPP__WAITABLE_HPP_
