// The main job, shown end to end inside bv-sandbox: a private CUPS scheduler
// with the queue Belvane-1001, the installed filter, and a scripted relay that
// answers "R" and "A" and shows what the filter handed over.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "BV.h"
#include "bvtest/cupsd.h"
#include "bvtest/sandbox.h"

using namespace bvtest;

namespace {

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Handover {
  std::uint32_t jobId = 0;
  std::string uuid, header, document;
};

int listenOn(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 3) != 0)
    throw std::runtime_error("cannot listen on " + path);
  chmod(path.c_str(), 0666);
  return fd;
}

// One connection, as a relay that finds the agent ready and the job accepted.
Handover serveOne(int listener) {
  Handover h;
  const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  BVTimeout(c, 30);
  unsigned char id[40];
  if (!BVRead(c, id, sizeof id)) throw std::runtime_error("no job identity");
  h.jobId = be32(id);
  h.uuid.assign(reinterpret_cast<char*>(id) + 4, 36);
  BVWrite(c, "R", 1);
  unsigned char len[4];
  if (!BVRead(c, len, 4)) throw std::runtime_error("no header length");
  h.header.resize(be32(len));
  if (!BVRead(c, h.header.data(), h.header.size())) throw std::runtime_error("no header");
  const auto size = nlohmann::json::parse(h.header).at("size").get<std::size_t>();
  h.document.resize(size);
  if (!BVRead(c, h.document.data(), size)) throw std::runtime_error("no document");
  BVWrite(c, "A", 1);
  close(c);
  return h;
}

}  // namespace

int main() {
  if (!inSandbox()) {
    std::cerr << "run me inside tests/sandbox/bv-sandbox as root\n";
    return 77;
  }
  try {
    const std::string generation = "6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f";
    writeMarker(kAlice, generation);
    makeDir("/var/tmp/com.belvane.printer", 0755);
    const int listener = listenOn("/var/tmp/com.belvane.printer/cups-1001.sock");

    Cupsd cupsd;
    cupsd.start();
    cupsd.addQueue("Belvane-1001", "/opt/belvane/Belvane.ppd");
    const std::string pdf = onePagePdf("Rechnung 2026-0042");
    const std::string file = homeOf(kAlice) + "/rechnung.pdf";
    writeFile(file, pdf, 0644, kAlice, kAlice);

    std::cout << "== alice prints " << file << " (" << pdf.size() << " bytes) to Belvane-1001\n";
    Handover h;
    std::thread relay([&] { h = serveOne(listener); });
    const int job = cupsd.submit(kAlice, "Belvane-1001", file, {"-t", "Rechnung März"});
    if (job == 0) throw std::runtime_error("lp failed: " + cupsd.lastError());
    relay.join();
    const std::string state = cupsd.waitFinal(job);
    auto attrs = cupsd.job(job);

    std::cout << "== the relay received\n"
              << "job id:     " << h.jobId << "\n"
              << "job uuid:   " << h.uuid << "\n"
              << "header:     " << nlohmann::json::parse(h.header).dump(2) << "\n"
              << "document:   " << h.document.size() << " bytes, sha256 " << sha256(h.document)
              << (h.document == pdf ? " (identical to the printed file)" : " (DIFFERS)") << "\n"
              << "== CUPS job " << job << "\n"
              << "job-state:  " << state << "\n"
              << "reasons:    " << attrs["job-state-reasons"] << "\n"
              << "job-uuid:   " << attrs["job-uuid"] << "\n";
    close(listener);
    const bool ok =
        state == "completed" && h.document == pdf && attrs["job-uuid"] == "urn:uuid:" + h.uuid;
    std::cout << (ok ? "== the print path works\n" : "== the print path FAILED\n");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "demo failed: " << e.what() << "\n";
    return 1;
  }
}
