// The tests' broker (broker.h) as a program, for the tests written in Python
// that run vane publish and vane log against it. Prints its URL and the
// users' credentials files, then takes commands on standard input, one
// a line: "stop", "kill", "start" (each answered "ok" once done); end of
// input ends it. An argument, if any, is lines to add to its configuration.
#include <iostream>
#include <optional>
#include <string>

#include "mqtt/broker.h"

int main(int argc, char** argv) {
    try {
        test::Broker broker(std::nullopt, std::nullopt, argc > 1 ? argv[1] : "");
        std::cout << "url " << broker.url() << "\n";
        for (test::User u : test::board_users) {
            std::cout << u.name << " " << broker.credentials_file(u) << "\n";
        }
        for (test::User u : {test::operator_user, test::viewer_user}) {
            std::cout << u.name << " " << broker.credentials_file(u) << "\n";
        }
        std::cout << "ready" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "stop") {
                broker.stop();
            } else if (line == "kill") {
                broker.kill();
            } else if (line == "start") {
                broker.start();
            } else {
                std::cout << "unknown command " << line << std::endl;
                continue;
            }
            std::cout << "ok" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
