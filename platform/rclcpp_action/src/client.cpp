/*
 * Keeps callbacks out of a client that is closing and reports whether each service client behind
 * an action client can reach its server. The gate lists the thread ids now inside it. A successful
 * enter must be paired with leave, and close bars new entries before waiting for other threads to
 * go.
 */
#include "rclcpp_action/client.hpp"

#include <algorithm>

namespace rclcpp_action
{
namespace detail
{

bool CallbackGate::enter()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    return false;
  }
  inside_.push_back(std::this_thread::get_id());
  return true;
}

void CallbackGate::leave()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Nested entries by one thread are listed separately, so one leave takes out one entry.
  auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
  if (it != inside_.end()) {
    inside_.erase(it);
  }
  left_.notify_all();
}

void CallbackGate::close()
{
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = false;
  // The closing thread's own entries are ignored; a close called from inside a callback would
  // otherwise wait for itself.
  left_.wait(lock, [this, self]() {
      return std::all_of(inside_.begin(), inside_.end(), [self](std::thread::id id) {
               return id == self;
             });
    });
}

}  // namespace detail

ClientBase::ClientBase(std::vector<std::shared_ptr<rclcpp::ClientBase>> service_clients)
: service_clients_(std::move(service_clients))
{}

ClientBase::~ClientBase() = default;

bool ClientBase::action_server_is_ready() const
{
  return std::all_of(service_clients_.begin(), service_clients_.end(),
           [](const std::shared_ptr<rclcpp::ClientBase> & client) {
             return client->service_is_ready();
           });
}

bool ClientBase::wait_for_action_server_nanoseconds(std::chrono::nanoseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto & client : service_clients_) {
    std::chrono::nanoseconds left = timeout;
    if (timeout.count() > 0) {
      // Clients share one deadline: of 5 s, 2 s spent on the first leaves 3 s. Clamped at zero
      // because wait_for_service takes a negative timeout as unlimited.
      left = std::max(
        std::chrono::nanoseconds(0),
        std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now()));
    }
    if (!client->wait_for_service(left)) {
      return false;
    }
  }
  return true;
}

}  // namespace rclcpp_action
