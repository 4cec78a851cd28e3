// The sign-in's loopback listener: how it reads requests (framing, caps, malformed input) and
// that no client can keep it from answering another, over real sockets.
#include "credentials/loopback_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "socket_client.h"

using loopback::Limits;
using loopback::RequestReader;

namespace {

using State = RequestReader::State;

std::string chunked_post(const std::string& body_chunks) {
  return "POST /cb HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body_chunks;
}

std::string chunk(std::size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  return head + std::string(size, 'x') + "\r\n";
}

// A listener whose handler answers 200 with the target and counts the requests it saw.
struct Served {
  std::atomic<int> handled{0};
  loopback::Listener listener;
  int port = 0;

  explicit Served(Limits limits = {})
      : listener(
            [this](const loopback::Request& req) {
              ++handled;
              return loopback::Answer{200, "text/plain", req.method + " " + req.target};
            },
            [](const std::string&) {}, limits) {
    auto started = listener.start();
    port = started ? *started : 0;
  }
};

}  // namespace

TEST(LoopbackRequestReader, FramingCapsAndMalformedRequests) {
  const std::string get = "GET /cb?token=t&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string past_head_cap = "GET / HTTP/1.1\r\nX-Long: " + std::string(17000, 'a') + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    State state;
    int status;  // the refusal's status
  };
  const Case cases[] = {
      {"a GET", get, State::complete, 0},
      {"a GET still arriving", get.substr(0, get.size() - 2), State::reading, 0},
      {"a short body by length", "POST /cb HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", State::complete, 0},
      {"a body still arriving", "POST /cb HTTP/1.1\r\ncontent-length: 5\r\n\r\nhel", State::reading, 0},
      {"a length past the cap", "POST /cb HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", State::refused, 413},
      {"a length of absurd size", "POST /cb HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", State::refused, 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::refused, 400},
      {"chunks, extensions and a trailer", chunked_post("3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), State::complete, 0},
      {"chunks up to the cap", chunked_post(chunk(40000) + chunk(25536) + "0\r\n\r\n"), State::complete, 0},
      {"chunks past the cap together", chunked_post(chunk(40000) + chunk(40000)), State::refused, 413},
      {"one huge chunk announced", chunked_post("fffffffffffffff\r\n"), State::refused, 413},
      {"a chunk size that is no number", chunked_post("zz\r\n"), State::refused, 400},
      {"chunk data running past its size", chunked_post("3\r\nabcdef\r\n"), State::refused, 400},
      {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", State::refused, 501},
      {"both framings", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", State::refused, 400},
      {"a head past its cap", past_head_cap, State::refused, 431},
      {"no request line", "GARBAGE\r\n\r\n", State::refused, 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::refused, 400},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time: the request may arrive split anywhere.
    for (bool bytewise : {false, true}) {
      RequestReader reader{Limits{}};
      if (bytewise) {
        for (char byte : c.bytes) reader.feed(std::string_view(&byte, 1));
      } else {
        reader.feed(c.bytes);
      }
      EXPECT_EQ(reader.state(), c.state) << c.what << (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(reader.refusal_status(), c.status) << c.what << (bytewise ? " (bytewise)" : "");
    }
  }
  RequestReader reader{Limits{}};
  reader.feed(get);
  EXPECT_EQ(reader.request().method, "GET");
  EXPECT_EQ(reader.request().target, "/cb?token=t&state=s");
}

TEST(LoopbackListener, AnswersOverARealSocketAndRefusesAnEndlessChunkedBody) {
  Served served;
  ASSERT_GT(served.port, 0);
  {
    SocketClient client(served.port);
    ASSERT_TRUE(client.send("GET /cb?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = client.read_all();
    EXPECT_EQ(http_status(answer), 200) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 11\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 15), "\r\n\r\nGET /cb?a=1") << answer;  // the handler's body
  }
  // A sender that would go on for 256 MiB is answered and cut off long before it is done; the
  // listener only counts what it reads, so nothing of it is kept.
  SocketClient client(served.port);
  ASSERT_TRUE(client.send("POST /cb HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string piece = chunk(1 << 20);
    for (int i = 0; i < 256 && client.send(piece); ++i) sent += piece.size();
  });
  std::string answer = client.read_all();
  sender.join();
  EXPECT_EQ(http_status(answer), 413) << answer;
  EXPECT_LT(sent.load(), std::size_t{64} << 20);
  EXPECT_EQ(served.handled.load(), 1);
}

TEST(LoopbackListener, SlowConnectionsDoNotHoldUpTheCallback) {
  Served served;
  ASSERT_GT(served.port, 0);
  // More half-sent requests than the listener keeps open at once.
  std::vector<std::unique_ptr<SocketClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<SocketClient>(served.port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /cb?state=slow HTTP/1.1\r\nHost:"));
  }
  SocketClient callback(served.port);
  ASSERT_TRUE(callback.send("GET /cb?token=t HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(http_status(callback.read_all()), 200);
  EXPECT_EQ(served.handled.load(), 1);
}

TEST(LoopbackListener, ARequestThatTricklesInIsClosedAtItsDeadline) {
  Limits limits;
  limits.request_deadline = std::chrono::milliseconds(300);
  Served served(limits);
  ASSERT_GT(served.port, 0);
  SocketClient client(served.port);
  // One header byte after another keeps the connection busy but never finishes the request.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    client.send("GET /cb HTTP/1.1\r\n");
    while (!done && client.send("X")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_TRUE(client.closed_by_server());
  done = true;
  trickle.join();
  EXPECT_EQ(served.handled.load(), 0);
}

// At the bound, a connection still sending its request keeps its place: the newcomer waits in the
// system's queue and is answered once a place is free, and nobody is cut off.
TEST(LoopbackListener, AtTheBoundNoConnectionThatIsSendingIsClosed) {
  Limits limits;
  limits.max_connections = 2;
  limits.idle_grace = std::chrono::minutes(10);  // nothing counts as idle during this test
  limits.request_deadline = std::chrono::minutes(10);
  Served served(limits);
  ASSERT_GT(served.port, 0);
  SocketClient first(served.port), second(served.port);
  ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\n"));
  ASSERT_TRUE(second.send("GET /second HTTP/1.1\r\n"));
  SocketClient third(served.port);
  ASSERT_TRUE(third.send("GET /third HTTP/1.1\r\nHost: x\r\n\r\n"));

  ASSERT_TRUE(first.send("Host: x\r\n\r\n"));
  EXPECT_EQ(first.read_all().substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(second.send("Host: x\r\n\r\n"));
  EXPECT_EQ(second.read_all().substr(0, 15), "HTTP/1.1 200 OK");
  std::string answer = third.read_all();
  EXPECT_EQ(http_status(answer), 200) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 10), "GET /third");
  EXPECT_EQ(served.handled.load(), 3);
}
