// What the remote's HTTP side needs from the rest of the program, for the
// fuzz targets: the globals main.cpp keeps, and a key server side that
// takes keys and answers nothing.
#include <stdio.h>
#include <stdlib.h>

#include <exception>

#include <boost/throw_exception.hpp>

#include "remote/beast.h"
#include "remote/remote.h"

remote_options options;
boost::asio::io_context io{1};
char token[65] = "0123456789abcdef0123456789abcdef";
char session[65] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

namespace boost {
void throw_exception(const std::exception &e)
{
    fprintf(stderr, "fatal: %s\n", e.what());
    abort();
}
void throw_exception(const std::exception &e, const boost::source_location &)
{
    fprintf(stderr, "fatal: %s\n", e.what());
    abort();
}
}  // namespace boost

void forward_key(int, uint32_t, uint32_t, unsigned char) {}
void page_closed(int, uint32_t) {}
const char *link_status()
{
    return "ready";
}
