#pragma once
#include "eigen_stl_containers/eigen_stl_containers.h"
