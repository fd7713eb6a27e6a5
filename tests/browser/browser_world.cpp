/*
 * Brings up the processes behind one sandboxed web account and drives them from the test. World's
 * constructor builds them in dependency order, and the global world pointer must be set before a
 * Window is made, because the window's environment comes from its session bus. Commands to the
 * agent and the fault proxy travel as single lines through Driven, whose replies Window and World
 * parse as JSON. Browser steps, database look-ups and keyring look-ups are instead separate
 * short-lived programs, judged by exit status and output.
 */
#include "browser_world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace bvbrowser {
namespace fs = std::filesystem;
using bvtest::kAlice;
using namespace bvintake;

World* world = nullptr;

namespace {
const std::string kHere = BV_BROWSER_DIR;
}  // namespace

// The child reads from the pipe's read end, and this process keeps the write end. Both are
// close-on-exec, so no other program started later holds the write end open, and closing input_
// really gives the child end of file.
Driven::Driven(bvtest::Spawn spawn) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  spawn.inputFd = in[0];
  // The child serves many questions over its life, so the limit on each answer is set in ask
  // instead.
  spawn.timeout = std::chrono::hours(1);
  child_ = bvtest::Child(spawn, true);
  close(in[0]);
  input_ = in[1];
}

// Closing the input asks the child to finish by itself. A wait that returns -2 is taken as still
// running after 20 s, and the child is then killed and waited for again.
Driven::~Driven() {
  if (input_ >= 0) close(input_);
  if (child_.wait(20s) == -2) {
    child_.kill(SIGKILL);
    child_.wait();
  }
}

// Replies are matched to commands by order alone, so each command must yield exactly one line. An
// empty line sends nothing and just takes the next line of output, which is how World waits for
// the proxy's first message.
std::string Driven::ask(const std::string& line, std::chrono::milliseconds within) {
  if (!line.empty()) {
    const std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("the child is gone");
  }
  const auto until = std::chrono::steady_clock::now() + within;
  while (buffered_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || !child_.running())
      throw std::runtime_error("no answer to \"" + line + "\"");
    buffered_ += child_.readOutput(50ms);
  }
  // Whatever follows the newline stays for the next call: with "a\nb" buffered, this returns "a"
  // and keeps "b".
  const auto nl = buffered_.find('\n');
  std::string out = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return out;
}

namespace {
// Needs world->bus to be running already. Display :42 is the one World's setup script is asked for
// with bv_display 42.
std::vector<std::string> windowEnv() {
  std::vector<std::string> extra = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=/run/user/1001",
                                    "DISPLAY=:42", world->bus->envEntry()};
  // A sanitizer build's agent keeps the suite's sanitizer settings.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = getenv(name)) extra.push_back(std::string(name) + "=" + value);
  return bvtest::userEnv(kAlice, extra);
}
}  // namespace

Window::Window()
    : driven_(bvtest::Spawn{.argv = {BV_AGENT_WINDOW},
                            .env = windowEnv(),
                            .uid = kAlice,
                            .cwd = bvtest::homeOf(kAlice)}) {}

Json Window::show() { return Json::parse(driven_.ask("show")); }
Json Window::click(const std::string& id) { return Json::parse(driven_.ask("click " + id)); }
Json Window::select(const std::string& operationId) {
  return Json::parse(driven_.ask("select " + operationId));
}

bool Window::shot(const std::string& name) {
  // The agent, being alice, writes it in her home first.
  const std::string own = bvtest::homeOf(kAlice) + "/" + name;
  if (!Json::parse(driven_.ask("shot " + own)).value("saved", false)) return false;
  std::error_code error;
  // The error_code overload makes a failed copy a false result instead of an exception.
  fs::copy_file(own, world->artefacts + "/" + name, fs::copy_options::overwrite_existing, error);
  return !error;
}

// The predicate sees at least one view, even with a zero time limit. A time-out does not throw, so
// the caller must check the returned view itself.
Json Window::until(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  Json view = show();
  while (!pred(view) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    view = show();
  }
  return view;
}

Json Window::row(const std::string& title) {
  const Json view = show();  // kept: the rows live in it
  // The view is const, so indexing cannot add a missing "jobs" key: it must be there. With equal
  // titles the first row wins.
  for (const auto& r : view["jobs"])
    if (r.value("name", "") == title) return r;
  return Json::object();
}

Json browser(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/node", kHere + "/driver.js", "--profile",
                                   bvtest::homeOf(kAlice) + "/.cache/belvane-test-browser"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = bvtest::run({.argv = argv, .timeout = 60s});
  if (r.exitCode != 0) throw std::runtime_error("driver " + args.front() + ": " + r.err);
  // Parsing starts at the last opening brace, which skips any output before the answer. The answer
  // must therefore be a flat object; with no brace at all, substr throws.
  return Json::parse(r.out.substr(r.out.rfind('{')));
}

World::World() {
  trust = bvtest::scratchDir("trust");
  data = bvtest::scratchDir("account-data");
  artefacts = BV_ARTEFACTS;
  fs::create_directories(artefacts);
  // The trust directory and its parent are opened to other users, since processes running as alice
  // are pointed at ca.pem inside it.
  chmod(trust.c_str(), 0755);
  chmod(fs::path(trust).parent_path().c_str(), 0755);
  // The words after the script become $0, $1 and $2, here kHere, trust and kName, so paths need no
  // quoting inside it. The && chain stops at the first step that fails.
  const auto setup = bvtest::run(
      {.argv = {"/bin/bash", "-c",
                ". \"$0/browser-env.sh\" && bv_make_ca \"$1\" \"$2\" && bv_resolve \"$2\" && "
                "bv_display 42 && bv_user_browser alice \"$1/ca.pem\"",
                kHere, trust, kName}});
  if (setup.exitCode != 0) throw std::runtime_error("browser setup: " + setup.err);

  machine = std::make_unique<Machine>();
  relay =
      std::make_unique<bvtest::Child>(bvtest::Spawn{.argv = {kRelay, "--uid", "1001", "--listen"}});
  socketAt(kSocketDir + "/cups-1001.sock");
  bus = std::make_unique<bvtest::DBusDaemon>(bvtest::BusKind::Session);
  chmod(bus->dir().c_str(), 0755);
  keyring = std::make_unique<bvtest::Keyring>(*bus);

  const std::string server = std::string(BV_ACCOUNT_DIR) + "/server.js";
  if (bvtest::run(
          {.argv = {"/usr/bin/node", server, "add-account", "--data", data, "--user", "alice"},
           .input = kPassword + "\n"})
          .exitCode != 0)
    throw std::runtime_error("add-account failed");
  // The account is added before the service opens the same data directory, and the service listens
  // on 8443 before the proxy is started with 8444 and 8443.
  startService();
  const std::string cert = trust + "/" + kName;
  proxy = std::make_unique<Driven>(bvtest::Spawn{
      .argv = {"/usr/bin/node", std::string(BV_RUNTIME_TEST_DIR) + "/fault-proxy.js", cert + ".pem",
               cert + ".key", trust + "/ca.pem", "8444", "8443", kName}});
  proxy->ask();  // listening

  configureRuntime("web", true);
}

// A destructor must not let an exception out, hence the catch. Members then go in reverse order of
// declaration, so the proxy ends first and the keyring before its bus.
World::~World() {
  // The browser goes before the session bus it was started on.
  try {
    browser({"close"});
  } catch (const std::exception&) {
    // none was started
  }
}

// The runtime's account on the proxy's origin, trusting the test CA.
void World::configureRuntime(const std::string& account, bool shortClock) {
  const fs::path resources(kResources);
  bvtest::writeFile(
      resources / "config.json",
      Json{{"appOrigin", kOrigin}, {"account", account}, {"caFile", trust + "/ca.pem"}}.dump());
  fs::copy_file(kHere + "/short-clock.js", resources / "short-clock.js",
                fs::copy_options::overwrite_existing);
  fs::remove(resources / "node");
  // With shortClock the wrapper runs /usr/bin/node --require followed by the copied script's path,
  // then the caller's arguments. Without it the script is still copied but not loaded.
  const std::string preload =
      shortClock ? " --require " + (resources / "short-clock.js").string() : "";
  bvtest::writeFile((resources / "node").string(),
                    "#!/bin/sh\nexec /usr/bin/node" + preload + " \"$@\"\n", 0755);
}

// Call stopService before starting again: the new child is launched before the assignment drops
// the old one, and both would want port 8443. The data directory is reused, so accounts survive a
// restart.
void World::startService() {
  service = std::make_unique<bvtest::Child>(
      bvtest::Spawn{
          .argv = {"/usr/bin/node", std::string(BV_ACCOUNT_DIR) + "/server.js", "serve", "--listen",
                   "127.0.0.1:8443", "--origin", kOrigin, "--cert", trust + "/" + kName + ".pem",
                   "--key", trust + "/" + kName + ".key", "--data", data},
          .timeout = std::chrono::hours(1)},
      true);
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string out;
  // Output is accumulated because the word may arrive split over two reads.
  while (out.find("listening") == std::string::npos && std::chrono::steady_clock::now() < until)
    out += service->readOutput(100ms);
  if (out.find("listening") == std::string::npos)
    throw std::runtime_error("the account service did not start");
}
void World::stopService() {
  service->kill(SIGTERM);
  service->wait(20s);
}
Json World::proxyMode(const std::string& mode) { return Json::parse(proxy->ask(mode)); }

Json World::stored(const std::string& key) {
  const auto r = bvtest::run({.argv = {"/usr/bin/node", kHere + "/service-db.js", data, key},
                              .env = bvtest::environmentWith({"BV_ACCOUNT_DIR=" BV_ACCOUNT_DIR})});
  if (r.exitCode != 0) throw std::runtime_error("service-db: " + r.err);
  return Json::parse(r.out);
}

std::string World::secret() {
  const auto r = bvtest::run({.argv = {"/usr/bin/secret-tool", "lookup", "service",
                                       "com.belvane.printer", "account", "oauth-v2"},
                              .env = keyring->environment()});
  // A failed look-up and an absent token both come back as an empty string.
  return r.exitCode == 0 ? r.out : "";
}

int World::print(const std::string& pdf, const std::string& title) {
  // The counter lasts for the whole program, so documents get distinct names: web-1.pdf, web-2.pdf
  // and so on.
  static int n = 0;
  const std::string file = machine->file("web-" + std::to_string(++n) + ".pdf", pdf);
  const int id = machine->cupsd().submit(kAlice, kQueue, file, {"-t", title});
  if (id == 0) throw std::runtime_error("lp refused: " + machine->cupsd().lastError());
  return id;
}
std::string World::uuidOf(int id) {
  const std::string uuid = machine->cupsd().job(id)["job-uuid"];
  // Keeps what follows the last colon, so "urn:uuid:3f25" gives "3f25". Without a colon, npos + 1
  // wraps to 0 and the whole string is returned.
  return uuid.substr(uuid.rfind(':') + 1);
}

// Files under these trees holding this text.
std::vector<std::string> filesHolding(const std::string& text,
                                      const std::vector<std::string>& trees) {
  // The text is matched literally, and "--" lets it begin with a dash. The exit status is not
  // checked, as grep also returns nonzero when nothing matches; that gives an empty list.
  std::vector<std::string> argv = {"/bin/grep", "-rlsF", "--", text};
  argv.insert(argv.end(), trees.begin(), trees.end());
  const auto r = bvtest::run({.argv = argv});
  std::vector<std::string> files;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) files.push_back(line);
  return files;
}

// Pressing connect and signing in on the page that opens.
Json signIn(Window& window, const std::string& password) {
  // A wrong answer here records a test failure but does not stop the function, whereas a failing
  // browser step throws.
  EXPECT_EQ(window.click("connect").value("clicked", ""), "connect");
  browser({"wait", kOrigin + "/oauth/authorize"});
  return browser({"sign-in", kOrigin + "/oauth/authorize", "alice", password});
}

}  // namespace bvbrowser
