// Boost.Beast and Asio as this program, built without exceptions, uses them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/detail/config.hpp>
#include <boost/beast/core/detail/tuple.hpp>
#include <boost/beast/core/detail/type_traits.hpp>
#include <boost/beast/core/detail/variant.hpp>

// Boost 1.81's buffers_cat keeps one bare throw, on a path that cannot be
// taken (reading past the end of a buffer sequence); every other throw in
// Beast and Asio goes through boost::throw_exception, which main.cpp
// defines. Read with the throw made an abort, so that it compiles without
// exceptions and still never returns from there.
#define throw std::abort(),
#include <boost/beast/core/buffers_cat.hpp>
#undef throw

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>
