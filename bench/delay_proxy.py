"""A TCP proxy on 127.0.0.1 that holds every chunk going from the client to
the server for a fixed delay before passing it on, in order; answers go back
at once. Each request-answer turn of a client then costs that delay more,
as on a distant server, on a machine whose kernel cannot delay loopback
traffic itself.

Usage: delay_proxy.py TARGET_PORT DELAY_MS
Listens on a free port, which it prints as the first line of its output;
runs until it is stopped (the remote benchmark's driver bounds it)."""
import asyncio
import socket
import sys


def nodelay(writer):
    # Small requests must leave as soon as they are due: Nagle's algorithm
    # waiting for an acknowledgement would add its own delay to the turn.
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def pipe_back(reader, writer):
    try:
        while True:
            data = await reader.read(1 << 20)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def pipe_delayed(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def receive():
        try:
            while True:
                data = await reader.read(1 << 16)
                await queue.put((loop.time() + delay, data))
                if not data:
                    break
        except (ConnectionError, OSError):
            await queue.put((loop.time(), b""))

    async def send():
        try:
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(receive(), send())


async def main():
    target_port, delay = int(sys.argv[1]), float(sys.argv[2]) / 1000

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        nodelay(client_writer)
        nodelay(server_writer)
        back = asyncio.ensure_future(pipe_back(server_reader, client_writer))
        await pipe_delayed(client_reader, server_writer, delay)
        await back
        server_writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
