// Debian's OMPL was built against another Eigen and exports Eigen template
// instances. This binary links OMPL ahead of moveit_core and runs our IK, an
// OMPL plan and OMPL's constraint projection (which uses its own SVD), so a
// symbol clash between the two shows up here as a crash or a wrong answer.
#include <cmath>

#include <gtest/gtest.h>
#include <moveit/robot_state/robot_state.h>
#include <ompl/base/Constraint.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/SimpleSetup.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>

#include "arm_model.h"

namespace
{
class Sphere : public ompl::base::Constraint
{
public:
  Sphere() : ompl::base::Constraint(3, 1)
  {
  }
  void function(const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::Ref<Eigen::VectorXd> out) const override
  {
    out[0] = x.norm() - 1.0;
  }
  void jacobian(const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::Ref<Eigen::MatrixXd> out) const override
  {
    out = x.transpose().normalized();
  }
};
}  // namespace

TEST(OmplCoexistence, IkPlanAndProjection)
{
  const auto& model = test_arm::model();
  const auto* group = model->getJointModelGroup("xm_group");

  // IK first
  moveit::core::RobotState goal(model), s(model);
  goal.setJointGroupPositions(group, std::vector<double>{ 0.5, 0.6, 0.7, -0.4, 0.8, 0.2 });
  goal.update();
  const Eigen::Isometry3d target = goal.getGlobalLinkTransform("link6");
  ASSERT_TRUE(s.setFromIK(group, target, "link6", 1.0));
  s.update();
  EXPECT_LT((s.getGlobalLinkTransform("link6").translation() - target.translation()).norm(), 1e-4);

  // an OMPL plan in the arm's joint space, valid states within the bounds
  auto space = std::make_shared<ompl::base::RealVectorStateSpace>(6);
  ompl::base::RealVectorBounds bounds(6);
  for (int i = 0; i < 6; ++i)
  {
    const auto& b = group->getActiveJointModels()[i]->getVariableBounds()[0];
    bounds.setLow(i, b.min_position_);
    bounds.setHigh(i, b.max_position_);
  }
  space->setBounds(bounds);
  ompl::geometric::SimpleSetup ss(space);
  ss.setStateValidityChecker([&](const ompl::base::State* st) {
    const double* v = st->as<ompl::base::RealVectorStateSpace::StateType>()->values;
    return v[1] + v[2] < 2.5;  // a made-up obstacle in joint space
  });
  ss.setPlanner(std::make_shared<ompl::geometric::RRTConnect>(ss.getSpaceInformation()));
  ompl::base::ScopedState<> start(space), end(space);
  std::vector<double> q;
  s.copyJointGroupPositions(group, q);
  for (int i = 0; i < 6; ++i)
  {
    start[i] = 0.0;
    end[i] = q[i];
  }
  ss.setStartAndGoalStates(start, end);
  ASSERT_TRUE(ss.solve(10.0));
  EXPECT_TRUE(ss.haveExactSolutionPath());

  // OMPL's own projection onto a unit sphere
  Sphere sphere;
  Eigen::VectorXd x(3);
  x << 0.3, 1.2, -0.4;
  ASSERT_TRUE(sphere.project(x));
  EXPECT_NEAR(x.norm(), 1.0, 1e-3);
}
