/*
 * Holds middleware quality-of-service settings in one stored rmw_qos_profile_t, edited through
 * chained setters, and judges whether a publisher's and a subscription's settings can work
 * together. A QoS starts as a copy of a base profile whose history and depth are replaced by those
 * of a QoSInitialization. Setters then change that profile in place, and getters convert its
 * fields back to rclcpp types. Durations become rmw_time_t on the way in and are rebuilt on the
 * way out. The derived classes at the end mainly choose which base profile to pass up.
 */
#include "rclcpp/qos.hpp"

#include <string>

#include "detail/middleware.hpp"

namespace rclcpp
{

namespace
{
// to_rmw_time throws on a negative duration, so the Duration setters that go through here fail
// before the stored profile is touched.
rmw_time_t to_rmw(const rclcpp::Duration & d)
{
  return d.to_rmw_time();
}
}  // namespace

QoSInitialization::QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg)
: history_policy(history_policy_arg), depth(depth_arg)
{}

// Keep-all drops the incoming depth: a profile with KEEP_ALL and depth 5 comes back with depth 0.
// Other policies, unrecognized values included, pass through with their depth as given.
QoSInitialization QoSInitialization::from_rmw(const rmw_qos_profile_t & rmw_qos)
{
  switch (rmw_qos.history) {
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      return KeepAll();
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_HISTORY_UNKNOWN:
    default:
      return QoSInitialization(rmw_qos.history, rmw_qos.depth);
  }
}

KeepAll::KeepAll()
: QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0)
{}

KeepLast::KeepLast(size_t depth)
: QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth)
{}

// The base profile is copied whole and two of its fields are then overwritten, so the history and
// depth of initial_profile have no effect on the result.
QoS::QoS(const QoSInitialization & qos_initialization, const rmw_qos_profile_t & initial_profile)
: rmw_qos_profile_(initial_profile)
{
  rmw_qos_profile_.history = qos_initialization.history_policy;
  rmw_qos_profile_.depth = qos_initialization.depth;
}

QoS::QoS(size_t history_depth)
: QoS(KeepLast(history_depth))
{}

// Hands out the stored profile itself. Writes through the reference bypass the setters and show up
// at once in the getters, and the reference must not outlive this object.
rmw_qos_profile_t & QoS::get_rmw_qos_profile() {return rmw_qos_profile_;}
const rmw_qos_profile_t & QoS::get_rmw_qos_profile() const {return rmw_qos_profile_;}

// Leaves the depth as it was. After keep_last(10), a call with KEEP_ALL still holds depth 10, so
// the result compares unequal to that of keep_all(), which clears the depth.
QoS & QoS::history(rmw_qos_history_policy_t history)
{
  rmw_qos_profile_.history = history;
  return *this;
}

QoS & QoS::history(HistoryPolicy history)
{
  // The cast carries the number over unchanged, so the enumerators of HistoryPolicy must have the
  // same values as the rmw constants. The other policy overloads and getters rely on the same
  // match.
  rmw_qos_profile_.history = static_cast<rmw_qos_history_policy_t>(history);
  return *this;
}

QoS & QoS::keep_last(size_t depth)
{
  rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  rmw_qos_profile_.depth = depth;
  return *this;
}

QoS & QoS::keep_all()
{
  rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  // KeepAll stores depth 0 as well, so both ways of asking for keep-all compare equal when the
  // other fields agree.
  rmw_qos_profile_.depth = 0;
  return *this;
}

QoS & QoS::reliability(rmw_qos_reliability_policy_t reliability)
{
  rmw_qos_profile_.reliability = reliability;
  return *this;
}

QoS & QoS::reliability(ReliabilityPolicy reliability)
{
  rmw_qos_profile_.reliability = static_cast<rmw_qos_reliability_policy_t>(reliability);
  return *this;
}

QoS & QoS::reliable() {return reliability(RMW_QOS_POLICY_RELIABILITY_RELIABLE);}
QoS & QoS::best_effort() {return reliability(RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);}

QoS & QoS::durability(rmw_qos_durability_policy_t durability)
{
  rmw_qos_profile_.durability = durability;
  return *this;
}

QoS & QoS::durability(DurabilityPolicy durability)
{
  rmw_qos_profile_.durability = static_cast<rmw_qos_durability_policy_t>(durability);
  return *this;
}

QoS & QoS::durability_volatile() {return durability(RMW_QOS_POLICY_DURABILITY_VOLATILE);}
QoS & QoS::transient_local() {return durability(RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);}

QoS & QoS::deadline(rmw_time_t deadline)
{
  rmw_qos_profile_.deadline = deadline;
  return *this;
}

// The parameter hides the method of the same name, hence the explicit this->. The converted
// argument then selects the rmw_time_t overload.
QoS & QoS::deadline(const rclcpp::Duration & deadline) {return this->deadline(to_rmw(deadline));}

QoS & QoS::lifespan(rmw_time_t lifespan)
{
  rmw_qos_profile_.lifespan = lifespan;
  return *this;
}

QoS & QoS::lifespan(const rclcpp::Duration & lifespan) {return this->lifespan(to_rmw(lifespan));}

QoS & QoS::liveliness(rmw_qos_liveliness_policy_t liveliness)
{
  rmw_qos_profile_.liveliness = liveliness;
  return *this;
}

QoS & QoS::liveliness(LivelinessPolicy liveliness)
{
  rmw_qos_profile_.liveliness = static_cast<rmw_qos_liveliness_policy_t>(liveliness);
  return *this;
}

QoS & QoS::liveliness_lease_duration(rmw_time_t liveliness_lease_duration)
{
  rmw_qos_profile_.liveliness_lease_duration = liveliness_lease_duration;
  return *this;
}

QoS & QoS::liveliness_lease_duration(const rclcpp::Duration & liveliness_lease_duration)
{
  return this->liveliness_lease_duration(to_rmw(liveliness_lease_duration));
}

QoS & QoS::avoid_ros_namespace_conventions(bool avoid_ros_namespace_conventions)
{
  rmw_qos_profile_.avoid_ros_namespace_conventions = avoid_ros_namespace_conventions;
  return *this;
}

HistoryPolicy QoS::history() const {return static_cast<HistoryPolicy>(rmw_qos_profile_.history);}
size_t QoS::depth() const {return rmw_qos_profile_.depth;}
ReliabilityPolicy QoS::reliability() const
{
  return static_cast<ReliabilityPolicy>(rmw_qos_profile_.reliability);
}
DurabilityPolicy QoS::durability() const
{
  return static_cast<DurabilityPolicy>(rmw_qos_profile_.durability);
}
// from_rmw_time caps values too large for signed 64-bit nanoseconds, so an oversized rmw_time_t
// set earlier reads back as that cap and not as its original fields.
rclcpp::Duration QoS::deadline() const {return Duration::from_rmw_time(rmw_qos_profile_.deadline);}
rclcpp::Duration QoS::lifespan() const {return Duration::from_rmw_time(rmw_qos_profile_.lifespan);}
LivelinessPolicy QoS::liveliness() const
{
  return static_cast<LivelinessPolicy>(rmw_qos_profile_.liveliness);
}
rclcpp::Duration QoS::liveliness_lease_duration() const
{
  return Duration::from_rmw_time(rmw_qos_profile_.liveliness_lease_duration);
}
bool QoS::avoid_ros_namespace_conventions() const
{
  return rmw_qos_profile_.avoid_ros_namespace_conventions;
}

namespace
{
// Compares the fields as they stand, without normalizing: {1, 0} and {0, 1000000000} span the same
// time but are unequal. It has to be declared before the QoS comparison, which applies == to
// rmw_time_t members.
bool operator==(const rmw_time_t & left, const rmw_time_t & right)
{
  return left.sec == right.sec && left.nsec == right.nsec;
}
}  // namespace

// Compares the stored values without resolving them, so a system-default policy differs from the
// concrete policy it may stand for.
bool operator==(const QoS & left, const QoS & right)
{
  const auto & pl = left.get_rmw_qos_profile();
  const auto & pr = right.get_rmw_qos_profile();
  return pl.history == pr.history &&
         pl.depth == pr.depth &&
         pl.reliability == pr.reliability &&
         pl.durability == pr.durability &&
         pl.deadline == pr.deadline &&
         pl.lifespan == pr.lifespan &&
         pl.liveliness == pr.liveliness &&
         pl.liveliness_lease_duration == pr.liveliness_lease_duration &&
         pl.avoid_ros_namespace_conventions == pr.avoid_ros_namespace_conventions;
}

bool operator!=(const QoS & left, const QoS & right)
{
  return !(left == right);
}

// Both profiles go through detail::resolve_qos before the tests, which look at reliability and
// durability. A conflict arises when the publisher offers less than the subscription asks for; a
// reliable publisher with a best effort subscription passes.
QoSCheckCompatibleResult
qos_check_compatible(const QoS & publisher_qos, const QoS & subscription_qos)
{
  auto pub = detail::resolve_qos(publisher_qos.get_rmw_qos_profile());
  auto sub = detail::resolve_qos(subscription_qos.get_rmw_qos_profile());
  QoSCheckCompatibleResult result{QoSCompatibility::Ok, ""};
  if (pub.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT &&
    sub.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE)
  {
    result.compatibility = QoSCompatibility::Error;
    result.reason = "ERROR: Best effort publisher and reliable subscription;";
  }
  if (pub.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE &&
    sub.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL)
  {
    result.compatibility = QoSCompatibility::Error;
    // Appends, so that an earlier reliability error survives. A best effort, volatile publisher
    // against a reliable, transient local subscription reports both messages in one string.
    result.reason += "ERROR: Volatile publisher and transient local subscription;";
  }
  return result;
}

// Uses the same base profile as SensorDataQoS, so the two compare equal when given equal
// initialization.
ClockQoS::ClockQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_sensor_data)
{}

SensorDataQoS::SensorDataQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_sensor_data)
{}

ParametersQoS::ParametersQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_parameters)
{}

ServicesQoS::ServicesQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_services_default)
{}

ParameterEventsQoS::ParameterEventsQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_parameter_events)
{}

// The base constructor has filled the profile by the time the body runs, so durability and the 10
// second lifespan replace the values of the default profile, while history and depth stay those of
// the caller.
RosoutQoS::RosoutQoS(const QoSInitialization & rosout_initialization)
: QoS(rosout_initialization, rmw_qos_profile_default)
{
  this->transient_local();
  this->lifespan(rclcpp::Duration(10, 0));
}

SystemDefaultsQoS::SystemDefaultsQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_system_default)
{}

}  // namespace rclcpp
