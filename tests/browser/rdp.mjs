// A small client of Firefox's remote debugging protocol: packets are `<length>:<JSON>` both ways,
// and an actor answers its requests in the order they came.

import net from 'node:net';

export class RdpClient {
  // Connects to the debugger server listening on the Unix socket `path`; resolves once the
  // server's greeting has arrived, rejects when the connection fails.
  static connect(path) {
    return new Promise((resolve, reject) => {
      const client = new RdpClient(net.connect({ path }));
      client.socket.once('error', reject);
      client.greeting = (packet) => {
        client.socket.off('error', reject);
        resolve(client);
      };
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.pending = new Map();  // actor -> resolvers of its outstanding requests, oldest first
    this.greeting = null;
    socket.on('data', (data) => this.receive(data));
    socket.on('close', () => this.failAll(new Error('debugger connection closed')));
    socket.on('error', (e) => this.failAll(e));
  }

  // Sends {to: actor, type, ...fields}; resolves with the actor's reply, rejects on an error reply.
  request(actor, type, fields = {}) {
    return new Promise((resolve, reject) => {
      if (!this.pending.has(actor)) this.pending.set(actor, []);
      this.pending.get(actor).push({ resolve, reject });
      const body = Buffer.from(JSON.stringify({ to: actor, type, ...fields }));
      this.socket.write(Buffer.concat([Buffer.from(`${body.length}:`), body]));
    });
  }

  close() { this.socket.destroy(); }

  receive(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const colon = this.buffer.indexOf(':');
      if (colon < 0) return;
      const length = Number(this.buffer.subarray(0, colon).toString());
      if (this.buffer.length < colon + 1 + length) return;
      const packet = JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString());
      this.buffer = this.buffer.subarray(colon + 1 + length);
      this.dispatch(packet);
    }
  }

  dispatch(packet) {
    if (this.greeting && packet.from === 'root' && packet.applicationType) {
      const greeted = this.greeting;
      this.greeting = null;
      greeted(packet);
      return;
    }
    // Events carry a type of their own; replies do not.
    if (packet.type && !packet.error) return;
    const waiting = this.pending.get(packet.from);
    const next = waiting?.shift();
    if (!next) return;
    if (packet.error) next.reject(new Error(`${packet.error}: ${packet.message ?? ''}`));
    else next.resolve(packet);
  }

  failAll(error) {
    for (const waiting of this.pending.values()) for (const w of waiting) w.reject(error);
    this.pending.clear();
  }
}
