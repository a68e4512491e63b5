#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Safe to run again: packages already installed are skipped.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ccache git pkg-config clang lld
  # ROS 2 pieces Debian ships: ament, rosidl generators, rcutils & friends
  ament-cmake rosidl-cmake rosidl-generator-c-cpp librosidl-typesupport-introspection-c-cpp-dev
  python3-rosidl python3-empy python3-lark python3-yaml
  librcutils-dev librcpputils-dev libament-index-cpp-dev pluginlib-dev libclass-loader-dev
  # planning, kinematics, collision, occupancy
  libompl-dev libboost-dev libboost-serialization-dev libboost-filesystem-dev libboost-system-dev
  libfcl-dev libccd-dev liboctomap-dev liborocos-kdl-dev
  liburdfdom-dev liburdfdom-headers-dev libtinyxml2-dev libassimp-dev
  # general purpose
  libeigen3-dev nlohmann-json3-dev libyaml-cpp-dev
  # perception (point clouds, images)
  libpcl-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-highgui-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all Debian packages present"
fi
