// The compiled part of Boost.URL, built from its sources. An object of its
// own in the static library: it is linked only into programs that call it,
// and its sources start up the iostreams (a static initialiser no
// section garbage collection removes).
#include <boost/url/src.hpp>
