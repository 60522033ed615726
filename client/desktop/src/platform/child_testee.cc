// A stand-in child for the child-process tests: reads commands from its
// standard input, one per line: "out TEXT" and "err TEXT" write TEXT and a
// line feed, "raw TEXT" writes TEXT without one, "exit N" ends with status N,
// "kill" ends by SIGKILL. End of input ends it with status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "out") std::cout << arg << "\n" << std::flush;
    if (cmd == "err") std::cerr << arg << "\n" << std::flush;
    if (cmd == "raw") std::cout << arg << std::flush;
    if (cmd == "exit") return std::atoi(arg.c_str());
    if (cmd == "kill") std::raise(SIGKILL);
  }
  return 0;
}
