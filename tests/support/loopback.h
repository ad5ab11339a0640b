// TCP on the loopback interface for tests that run servers: a port that was
// free a moment ago (bound as port 0, so the system chose it; a server that
// then finds it taken tries another) and a client connection.
#pragma once

namespace support {

// A TCP port on 127.0.0.1 that no one held when asked.
int free_tcp_port();
// A connected client socket to 127.0.0.1:`port`, or -1 when none accepts.
int connect_tcp(int port);

} // namespace support
