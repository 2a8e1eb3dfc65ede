// The server's side of a HeldRequest (http.h): the answer that Answer
// writes into, and the wake-up of the connection that waits for it.
//
// A connection whose handler held the request attaches a wake-up and
// waits; Answer writes the answer, finishes it and calls the wake-up; a
// connection that closes first calls Cancel, which runs the OnCancel
// function. One mutex orders the three, so that after Cancel returns no
// Answer touches the response, which the connection may then free.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/http/http.h"

namespace httpd {

class BufferedResponse;

class HeldAnswer final : public HeldRequest {
 public:
  explicit HeldAnswer(BufferedResponse& response) : response_(&response) {}

  bool Answer(const std::function<void(ResponseWriter&)>& write) override;
  void OnCancel(std::move_only_function<void()> fn) override;
  void OnStop(std::move_only_function<void()> fn) override;

  // wake runs once, when the answer is written: on the answering thread, or
  // at once when it is written already. It only schedules the connection.
  void Attach(std::move_only_function<void()> wake);
  bool answered() const;
  // The request goes unanswered (no-op once answered or cancelled).
  void Cancel();
  // Moves the answer, written or not, into to, which Answer writes from
  // now on: the server may keep a held request's answer apart from the
  // rest of its exchange.
  void MoveResponse(BufferedResponse& to);
  // The server stops: the OnStop function runs, now or when it is set
  // (no-op once answered or cancelled).
  void Stop();

 private:
  enum class State { kHeld, kAnswered, kCancelled };
  mutable std::mutex mu_;  // guards everything below, and the response while Answer writes it
  State state_ = State::kHeld;
  bool stopping_ = false;
  BufferedResponse* response_;
  std::move_only_function<void()> on_cancel_;
  std::move_only_function<void()> on_stop_;
  std::move_only_function<void()> wake_;
};

}  // namespace httpd
