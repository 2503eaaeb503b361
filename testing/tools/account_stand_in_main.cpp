// ov_account_stand_in: the account service's stand-in as a program, for trying the desktop
// program on this machine without any outside service (the README's run command uses it).
//
//   ov_account_stand_in KEY
//
// Listens on 127.0.0.1 (plain HTTP, a port of the system's choosing), prints the base URL as
// one line on standard output, and serves until standard input ends. Every e-mail gets the
// code 123456; the publishable key must be KEY.
#include <cstdio>
#include <iostream>
#include <string>

#include "ov/testing/account_stand_in.hpp"
#include "ov/testing/http_stand_in.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ov_account_stand_in KEY\n", stderr);
    return 2;
  }
  ov_testing::HttpStandIn server;
  ov_testing::AccountService service;
  service.host = "";
  service.key = argv[1];
  service.install(server);
  std::cout << "http://127.0.0.1:" << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
