#include "parking/config.h"

int main() {
  parking::LoadConfig();
  return 0;
}
