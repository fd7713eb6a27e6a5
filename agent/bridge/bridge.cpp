// The runtime child process and its line transport.
#include <QLabel>
#include <QPointer>

#include "BV.h"
#include "app/printer_app.h"
#include "belvane/contracts.h"
#include "intake/job_message.h"

namespace bv::agent {
namespace c = bv::contract;

void PrinterApp::startRuntime() {
  runtime = services_.makeChild ? services_.makeChild() : nullptr;
  const auto exe = services_.resources / std::string(c::kRuntimeExecutable);
  const auto script = services_.resources / std::string(c::kRuntimeScript);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + services_.home,
                                        "LANG=en_US.UTF-8"};
  // The child's handlers run on the main loop; the weak pointer keeps them
  // harmless should the agent go first.
  QPointer<PrinterApp> self(this);
  platform::ChildProcess::Handlers handlers;
  handlers.output = [self](std::string_view chunk) {
    if (self) self->receiveBytes(chunk);
  };
  handlers.ended = [self] {
    if (self) self->runtimeEnded();
  };
  if (!runtime || !runtime->launch(exe.string(), {script.string()}, env, std::move(handlers))) {
    if (status) status->setText(QString::fromStdString(t("actionFailed")));
    return;
  }
  locked = sessionLocked();
  const auto generation = BVGeneration(services_.uid);
  // The user's languages, most preferred first, so that the runtime's own
  // words (an account's name, where documents go) match the window's.
  write(Json{{"type", c::kTypeStart},
             {"generation", generation ? Json(*generation) : Json(nullptr)},
             {"locked", locked},
             {"languages", services_.languages}});
}

void PrinterApp::write(const Json& message) {
  if (writeObserver) writeObserver(message);
  if (stopping) return;
  if (!runtime || !runtime->running() || !writeQueue) return;
  // The child lives as long as the agent, and the queue is drained before it goes.
  platform::ChildProcess* child = runtime.get();
  writeQueue->post([child, message] {
    std::string line;
    try {
      line = message.dump();
    } catch (const Json::exception&) {
      return;  // not serialisable (invalid UTF-8): nothing is written
    }
    if (line.empty()) return;
    line.push_back('\n');
    child->writeInput(line.data(), line.size());  // a gone runtime is not our concern here
  });
}

// A job message, streamed by the write task rather than built as one string:
// the line of a maximal job is 28 MB.
void PrinterApp::writeJob(std::shared_ptr<const JobMessage> job) {
  if (writeObserver) writeObserver(job->toJson());
  if (stopping) return;
  if (!runtime || !runtime->running() || !writeQueue) return;
  platform::ChildProcess* child = runtime.get();
  writeQueue->post([child, job = std::move(job)] {
    streamJobMessage(*job, [child](const char* data, std::size_t size) {
      return child->writeInput(data, size);
    });
  });
}

void PrinterApp::receiveBytes(std::string_view chunk) {
  if (removed_) return;  // the agent is quitting: no line of the runtime counts any more
  const std::size_t limit = c::kMaxRuntimeOutputBytes;
  if (output.size() != outputSeen_) outputScanned_ = 0;  // changed behind our back
  // Once over the limit the buffer stays over it; later chunks need not be kept.
  if (output.size() - outputStart > limit) {
    if (runtime) runtime->terminate();
    return;
  }
  output.append(chunk);
  if (output.size() - outputStart > limit) {
    outputSeen_ = output.size();
    if (runtime) runtime->terminate();
    return;
  }
  while (outputStart < output.size()) {
    const std::size_t from = std::max(outputStart, outputScanned_);
    const std::size_t end = output.find('\n', from);
    if (end == std::string::npos) {
      outputScanned_ = output.size();
      break;
    }
    auto parsed = object(std::string_view(output).substr(outputStart, end - outputStart));
    outputStart = end + 1;
    outputScanned_ = outputStart;
    if (!parsed) {
      if (runtime) runtime->terminate();
      break;
    }
    message(std::move(*parsed));
    if (removed_) break;
  }
  // Consumed lines leave the buffer once per chunk, not once per line.
  if (outputStart > 0) {
    output.erase(0, outputStart);
    outputScanned_ -= outputStart;
    outputStart = 0;
  }
  outputSeen_ = output.size();
}

void PrinterApp::runtimeEnded() {
  if (stopping) return;
  runtimeReady = false;
  // Taken out first: each job is completed once, whatever its callback does.
  auto pending = std::move(jobsPending);
  jobsPending.clear();
  for (auto& [id, done] : pending) {
    if (done) done(false);
  }
  state = Json::object();
  refresh();
  if (status) status->setText(QString::fromStdString(t("actionFailed")));
}

}  // namespace bv::agent
