// The one translation unit that compiles Asio's and Beast's implementation
// (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION), so that the
// other files only parse declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Beast 1.81's request parser asserts that five bytes are left when it resumes after the last
// chunk of a chunked body, which a client sending "0\r\n", "\r" and "\n" apart reaches; the code
// after the assertion is right (it asks for more), and later Beast releases corrected the
// assertion. Beast's compiled part is therefore built without assertions, so that a debug build
// does not stop there.
#ifndef NDEBUG
#define NDEBUG
#include <cassert>
#endif
#include <boost/beast/src.hpp>
