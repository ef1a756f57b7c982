#include "exporter_peers.h"

#include <cctype>
#include <cmath>
#include <csignal>
#include <thread>
#include <stdexcept>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace exportertest {

namespace {

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Samples of the text format and of OpenMetrics (comments skipped).
std::vector<Sample> parse(const std::string& exposition) {
    // Samples in exposition order, so callers that stop at the first match get the earliest line.
    std::vector<Sample> samples;
    std::size_t at = 0;
    while (at < exposition.size()) {
        std::size_t end = exposition.find('\n', at);
        if (end == std::string::npos) end = exposition.size();
        const std::string line = exposition.substr(at, end - at);
        // Steps past the newline; a last line with no newline ends the loop because `at` passes
        // the size.
        at = end + 1;
        // Blank lines and every # line (HELP, TYPE, and OpenMetrics' # EOF) carry no sample.
        if (line.empty() || line[0] == '#') continue;
        Sample sample;
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') sample.name += line[i++];
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                std::string key;
                while (i < line.size() && line[i] != '=') key += line[i++];
                // Skips the `="` between a label's key and its quoted value.
                i += 2;  // ="
                std::string value;
                while (i < line.size() && line[i] != '"') {
                    // A backslash takes the next character as it is, except `\n`, which becomes a
                    // newline; so `\"` and `\\` unescape to `"` and `\`.
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        ++i;
                        value += line[i] == 'n' ? '\n' : line[i];
                    } else {
                        value += line[i];
                    }
                    ++i;
                }
                // Past the closing quote, and past the comma when another label follows.
                ++i;  // "
                if (i < line.size() && line[i] == ',') ++i;
                sample.labels[key] = value;
            }
            // Past '}', leaving i on the space before the value.
            ++i;  // }
        }
        // The value starts one past i. For `a{b="c"} 1`, i stops on the space after '}', so the
        // value is "1". For `a 1`, i stops on the space after the name.
        const std::string number = line.substr(std::min(line.size(), i + 1));
        // stod reads a leading number, so a timestamp after the value is ignored; infinities are
        // spelled out because histogram buckets may use them.
        sample.value = number == "+Inf" ? HUGE_VAL : number == "-Inf" ? -HUGE_VAL : std::stod(number);
        samples.push_back(std::move(sample));
    }
    return samples;
}

// True when the name is equal and every wanted label is present with an equal value. Extra labels
// on the sample are allowed, and empty `labels` matches by name alone.
bool carries(const Sample& sample, const std::string& name, const std::map<std::string, std::string>& labels) {
    if (sample.name != name) return false;
    for (const auto& label : labels) {
        const auto found = sample.labels.find(label.first);
        if (found == sample.labels.end() || found->second != label.second) return false;
    }
    return true;
}

// libcurl's body callback. Returning size * count tells libcurl that every byte was taken; any
// other count would end the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Called once per header line. The status line and the blank line have no colon and are skipped.
// Names are lower-cased for Reply::header, and a header sent twice keeps its last value.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* target) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

}  // namespace

// The path comes from the build as the VELKOR_CLI_PATH macro.
std::string cliPath() { return VELKOR_CLI_PATH; }

Exporter::Exporter(const std::vector<std::string>& arguments, const std::vector<std::string>& wrapper,
                   const std::string& scheme)
    : m_scheme(scheme) {
    // The wrapper's words come first, so they run the CLI as their own command.
    std::vector<std::string> argv = wrapper;
    argv.push_back(cliPath());
    argv.push_back("--serve");
    // Port 0 lets the system choose a free port; the constructor learns it from the output.
    argv.push_back("127.0.0.1:0");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_process = std::make_unique<testpeers::ChildProcess>(argv);
    // The scheme is part of the marker, so an https exporter is only accepted once it announces
    // https.
    const std::string marker = "serving on " + scheme + "://127.0.0.1:";
    if (!m_process->waitForOutput(marker, 30s))
        throw std::runtime_error("the exporter did not start: " + m_process->output());
    const std::string output = m_process->output();
    // stoi reads the digits after the marker and stops at the first character that is not a digit.
    m_port = std::stoi(output.substr(output.find(marker) + marker.size()));
}

Exporter::~Exporter() {
    // Only a process that is still running is signalled; the sanitizer check below runs either
    // way.
    if (m_process->running() && !terminate()) ADD_FAILURE() << "the exporter did not end on SIGTERM";
    // What the sanitizers find in the exporter they write as it ends.
    const std::string output = m_process->output();
    for (const char* report : {"Sanitizer", "runtime error:"})
        if (output.find(report) != std::string::npos) ADD_FAILURE() << "the exporter's output:\n" << output;
}

std::string Exporter::url(const std::string& pathAndQuery) const {
    return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

// Polls every 20 ms until the process has ended or `limit` runs out.
bool Exporter::terminate(std::chrono::milliseconds limit) {
    kill(m_process->pid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!m_process->running()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

Reply get(const std::string& url, const Request& request) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* headers = nullptr;
    // The header list must outlive curl_easy_perform, so it is freed only after the request.
    for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its timeouts, which matters when get runs on a test's
    // own thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy turns off proxies taken from the environment, so requests go straight to
    // 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // GET is libcurl's default. HEAD needs NOBODY so libcurl does not wait for a body, and every
    // other method is sent by name.
    if (request.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    }
    if (!request.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
        // Clearing the CA path leaves caFile as the only source of trust.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Sets TLS 1.2 as both the lowest and the highest version offered.
    if (request.tls12Only) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
    if (!request.clientCertificate.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, request.clientCertificate.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, request.clientKey.c_str());
    }
    const CURLcode result = curl_easy_perform(curl);
    // The status is read only after a transfer succeeds; a refused connection or failed handshake
    // leaves status 0 and sets error.
    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        reply.status = static_cast<int>(status);
    } else {
        reply.error = curl_easy_strerror(result);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

std::string encoded(const std::string& value) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::optional<double> sample(const std::string& exposition, const std::string& name,
                             const std::map<std::string, std::string>& labels) {
    for (const Sample& s : parse(exposition))
        if (carries(s, name, labels)) return s.value;
    return std::nullopt;
}

// The labels must equal `labels` exactly, so with no labels this finds only the sample that has
// none.
std::optional<double> sampleExactly(const std::string& exposition, const std::string& name,
                                    const std::map<std::string, std::string>& labels) {
    for (const Sample& s : parse(exposition))
        if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> sampleLabels(const std::string& exposition, const std::string& name,
                                                               const std::map<std::string, std::string>& labels) {
    for (const Sample& s : parse(exposition))
        if (carries(s, name, labels)) return s.labels;
    return std::nullopt;
}

// Counts over the whole exposition, using the same subset match as sample.
int sampleCount(const std::string& exposition, const std::string& name, const std::map<std::string, std::string>& labels) {
    int count = 0;
    for (const Sample& s : parse(exposition))
        if (carries(s, name, labels)) ++count;
    return count;
}

}  // namespace exportertest
