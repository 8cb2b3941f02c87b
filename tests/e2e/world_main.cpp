// The local world on its own, for trying the program by hand (scripts/world.sh): builds the world,
// puts a TLS front for its services on this side of the world's veth pair, prints the settings the
// program needs as shell assignments, then keeps everything up until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "e2e/world.hpp"
#include "support/tls_front.hpp"

int main() {
  e2e::World world;
  if (!world.ok()) {
    std::fprintf(stderr, "the world could not be built: %s\n", world.why().c_str());
    return 1;
  }
  test_support::TlsFront front(world.network().host_address());
  front.set_upstream(world.web().port());
  std::printf("VELMORA_WORLD_NETNS=%s\n", world.network().name().c_str());
  std::printf("VELMORA_TEST_CONNECT_TO=:443:%s:%u\n", world.network().host_address().c_str(),
              static_cast<unsigned>(front.port()));
  std::printf("VELMORA_TEST_CA_BUNDLE=%s\n", front.ca_file().c_str());
  std::printf("VELMORA_WORLD_READY=1\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
