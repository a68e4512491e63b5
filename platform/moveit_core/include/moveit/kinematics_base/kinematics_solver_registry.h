#pragma once

#include <functional>
#include <string>
#include <vector>

#include "moveit/kinematics_base/kinematics_base.h"
#include "moveit_core/visibility_control.hpp"

// Kinematics solvers by name, in place of a plugin loader: a group's
// settings name a solver ("kinematics_solver") and the loader creates it
// here. The numeric solver of moveit_core is always available as
// "zek_kinematics_plugin/NumericKinematicsPlugin"; other libraries may
// register more.
namespace kinematics
{
using KinematicsSolverFactory = std::function<KinematicsBasePtr()>;

/// Registers (or replaces) a factory; thread-safe.
MOVEIT_CORE_PUBLIC void registerKinematicsSolver(const std::string& name, const KinematicsSolverFactory& factory);
/// A new, uninitialised solver, or null for an unknown name.
MOVEIT_CORE_PUBLIC KinematicsBasePtr createKinematicsSolver(const std::string& name);
MOVEIT_CORE_PUBLIC std::vector<std::string> getRegisteredKinematicsSolvers();

/// Name of the numeric solver for serial chains.
MOVEIT_CORE_PUBLIC extern const char* const NUMERIC_KINEMATICS_PLUGIN;
}  // namespace kinematics
