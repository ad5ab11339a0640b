// A publisher that says "online" and then dies without a goodbye, so that
// the broker publishes its last will: vane_mqtt_tests runs it.
// Usage: dying_publisher URL USER PASSWORD NAME
#include <csignal>
#include <cstdio>

#include "tools/mqtt/link.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: dying_publisher URL USER PASSWORD NAME\n");
        return 2;
    }
    using namespace vane::mqtt;
    Topics t = topics_for(argv[4]);
    Link_options o;
    o.url = argv[1];
    o.client_id = std::string("dying-") + argv[4];
    o.credentials = Credentials{argv[2], argv[3]};
    o.will = Message{t.status, {'o', 'f', 'f', 'l', 'i', 'n', 'e'}, true};
    Link link(o);
    link.publish({t.status, {'o', 'n', 'l', 'i', 'n', 'e'}, true});
    link.flush(5);
    std::raise(SIGKILL);
}
