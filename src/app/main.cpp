#include <cstdio>

int main() {
  std::puts("tarnagent: the window shell is not built yet");
  return 0;
}
