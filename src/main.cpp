// The node program zek_core.

#include "zek/zek_core_main.hpp"

int main(int argc, char ** argv)
{
  return zek::zek_core_main(argc, argv);
}
