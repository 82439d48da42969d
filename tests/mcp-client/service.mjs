// What the MCP client tests share to run the real service: a free loopback
// port, and waiting until the started service answers /health.
import fs from 'node:fs';
import net from 'node:net';

function listenOn(port) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

// The lowest port the system hands out by itself (to a listener on port 0
// and to every outgoing connection).
function lowestEphemeralPort() {
  try {
    return Number(
        fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  } catch {
    return 0;
  }
}

// A port that is free now. It is taken below the system's own range where
// there is room: a port the system handed out once can be handed to another
// test running alongside before the service here binds it, and a service
// the relay starts binds it only a second or so later.
export async function freePort() {
  const low = lowestEphemeralPort();
  if (low > 20000) {
    for (let i = 0; i < 50; i++) {
      const port = 10000 + Math.floor(Math.random() * (low - 10000));
      try {
        return await listenOn(port);
      } catch {
        // taken: try another
      }
    }
  }
  return listenOn(0);
}

export async function waitHealthy(url, proc) {
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    if (proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode}`);
    try {
      if ((await fetch(`${url}/health`)).ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('server did not answer /health');
}
