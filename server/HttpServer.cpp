#include "HttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <cstdio>
#include <thread>
#include <vector>

namespace tolvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto headerTimeout = 30s;   // also the keep-alive idle time
constexpr auto bodyTimeout = 300s;    // a slow upload of the largest file
constexpr auto lingerTimeout = 2s;    // after refusing a body, how long its rest is drained and thrown away
constexpr std::uint32_t headerLimit = 16 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, RequestHandler& handler) : m_stream(std::move(socket)), m_handler(handler)
    {
        boost::system::error_code ignored;
        const auto endpoint = m_stream.socket().remote_endpoint(ignored);
        m_peer = ignored ? std::string() : endpoint.address().to_string();
    }

    void start()
    {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->readHeader(); });
    }

private:
    void readHeader()
    {
        m_parser.emplace();
        m_parser->header_limit(headerLimit);
        // The parser would check a declared length against its 1 MB default while reading the
        // header; the handler sets the real limit once it has seen the header.
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_stream.expires_after(headerTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->onHeader(error);
                                });
    }

    void onHeader(beast::error_code error)
    {
        if (error) {
            if (isParseError(error))
                write(plainAnswer(400, "Bad Request"), true);
            else
                close();
            return;
        }
        const auto& message = m_parser->get();
        m_head = HttpRequest{};
        m_head.method = std::string(message.method_string());
        m_head.target = std::string(message.target());
        const auto question = m_head.target.find('?');
        m_head.path = m_head.target.substr(0, question);
        m_head.query = question == std::string::npos ? std::string() : m_head.target.substr(question + 1);
        for (const auto& field : message) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            auto [it, inserted] = m_head.headers.emplace(name, std::string(field.value()));
            if (!inserted)
                it->second += ", " + std::string(field.value());
        }
        if (const auto length = m_parser->content_length())
            m_head.contentLength = *length;
        m_head.peerAddress = m_peer;
        m_keepAlive = message.keep_alive();

        std::uint64_t bodyLimit = 0;
        if (std::optional<HttpResponse> refusal = m_handler.inspectHeader(m_head, bodyLimit)) {
            const bool hasBody = m_parser->chunked() || m_head.contentLength.value_or(0) > 0;
            write(std::move(*refusal), hasBody);
            return;
        }
        m_parser->body_limit(bodyLimit);
        if (beast::iequals(m_head.header("expect"), "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(m_stream, *interim, [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
                if (e)
                    return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody()
    {
        m_stream.expires_after(bodyTimeout);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->onBody(error);
        });
    }

    void onBody(beast::error_code error)
    {
        if (error == http::error::body_limit) {
            write(m_handler.bodyTooLarge(m_head), true);
            return;
        }
        if (error) {
            if (isParseError(error))
                write(plainAnswer(400, "Bad Request"), true);
            else
                close();
            return;
        }
        HttpRequest request = std::move(m_head);
        request.body = std::move(m_parser->get().body());
        request.clientGone = watchForHangUp();
        m_stream.expires_never(); // the handler may take long (transcription); the write sets a new deadline
        m_handler.handle(std::move(request), [self = shared_from_this()](HttpResponse response) {
            net::post(self->m_stream.get_executor(),
                      [self, response = std::move(response)]() mutable { self->write(std::move(response), false); });
        });
    }

    // While the handler works, a readable socket means the client closed it (or, rarely, sent its next
    // request early, which is left for after the answer).
    std::shared_ptr<const std::atomic<bool>> watchForHangUp()
    {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        m_stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone](beast::error_code error) {
            if (error)
                return; // cancelled: the answer is being written
            char byte = 0;
            beast::error_code peekError;
            const std::size_t peeked = self->m_stream.socket().receive(net::buffer(&byte, 1), tcp::socket::message_peek, peekError);
            if (peekError || peeked == 0)
                gone->store(true);
        });
        return gone;
    }

    // `unreadBody`: the request's body was not read whole, so the connection cannot carry another request.
    void write(HttpResponse answer, bool unreadBody)
    {
        boost::system::error_code ignored;
        m_stream.socket().cancel(ignored); // a hang-up watch, if any
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
        for (auto& [name, value] : answer.headers)
            response->insert(name, value);
        response->body() = std::move(answer.body);
        const bool keepAlive = m_keepAlive && !answer.closeConnection && !unreadBody;
        response->keep_alive(keepAlive);
        response->prepare_payload();
        m_stream.expires_after(bodyTimeout);
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response, keepAlive, unreadBody](beast::error_code error, std::size_t) {
                              if (error)
                                  return self->close();
                              if (keepAlive)
                                  return self->readHeader();
                              if (unreadBody)
                                  return self->lingerAndClose();
                              self->close();
                          });
    }

    // The client may still be sending the refused body; closing at once would reset the
    // connection before it reads the answer. Read and discard for a short while instead.
    void lingerAndClose()
    {
        boost::system::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(lingerTimeout);
        drain();
    }

    void drain()
    {
        m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error)
                return self->close();
            self->drain();
        });
    }

    void close()
    {
        boost::system::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    static bool isParseError(const beast::error_code& error)
    {
        return error.category() == http::make_error_code(http::error::bad_target).category()
               && error != http::error::end_of_stream && error != http::error::partial_message;
    }

    static HttpResponse plainAnswer(int status, const std::string& text)
    {
        HttpResponse response;
        response.status = status;
        response.body = text + "\n";
        response.with("Content-Type", "text/plain; charset=utf-8");
        return response;
    }

    beast::tcp_stream m_stream;
    RequestHandler& m_handler;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    HttpRequest m_head;
    bool m_keepAlive = false;
    std::string m_peer;
    std::array<char, 16 * 1024> m_discard{};
};

} // namespace

struct HttpServer::State {
    State(RequestHandler& handler, int threads) : handler(handler), threads(std::max(1, threads)), acceptor(context),
                                                   signals(context, SIGINT, SIGTERM)
    {
    }

    void accept()
    {
        acceptor.async_accept(net::make_strand(context), [this](beast::error_code error, tcp::socket socket) {
            if (error == net::error::operation_aborted)
                return;
            if (!error)
                std::make_shared<Connection>(std::move(socket), handler)->start();
            accept();
        });
    }

    RequestHandler& handler;
    int threads;
    net::io_context context;
    tcp::acceptor acceptor;
    net::signal_set signals;
};

HttpServer::HttpServer(RequestHandler& handler, const std::string& host, std::uint16_t port, int ioThreads)
    : m_state(std::make_unique<State>(handler, ioThreads))
{
    const tcp::endpoint endpoint(net::ip::make_address(host == "localhost" ? "127.0.0.1" : host), port);
    m_state->acceptor.open(endpoint.protocol());
    m_state->acceptor.set_option(net::socket_base::reuse_address(true));
    m_state->acceptor.bind(endpoint);
    m_state->acceptor.listen(net::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return m_state->acceptor.local_endpoint().port(); }

void HttpServer::run()
{
    m_state->signals.async_wait([this](beast::error_code, int) { stop(); });
    m_state->accept();
    std::vector<std::thread> extra;
    for (int i = 1; i < m_state->threads; ++i)
        extra.emplace_back([this] { m_state->context.run(); });
    m_state->context.run();
    for (std::thread& thread : extra)
        thread.join();
}

void HttpServer::stop()
{
    net::post(m_state->context, [this] {
        boost::system::error_code ignored;
        m_state->acceptor.close(ignored);
        m_state->signals.cancel(ignored);
        m_state->context.stop();
    });
}

} // namespace tolvane::server
