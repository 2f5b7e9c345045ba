#pragma once

// A WebSocket client in bash for the peer tests, whose clients must be processes of their own:
// `ws <port> <text>` connects to 127.0.0.1:<port> on descriptor 3, sends one text, then prints
// "status <the answer's status line>" and "head<the first 4 bytes of the reply, in hex>".

namespace WsTest
{
    const char* const c_shellClient = R"SH(
# A refused connection may be closed before the request is written: the write then fails, and the
# client still says "status " with what it read, nothing, instead of dying of SIGPIPE unheard.
trap '' PIPE
ws() {  # port text
  exec 3<>"/dev/tcp/127.0.0.1/$1" || { echo "connect failed"; exit 1; }
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' >&3
  IFS= read -r status <&3
  echo "status ${status%$'\r'}"
  while IFS= read -r line <&3 && [[ $line != $'\r' ]]; do :; done
  printf "\\x81\\x$(printf %02x $((${#2} | 128)))\\x00\\x00\\x00\\x00%s" "$2" >&3
  echo "head$(head -c 4 <&3 | od -An -tx1 | tr -d '\n')"
}
)SH";
}  // namespace WsTest
