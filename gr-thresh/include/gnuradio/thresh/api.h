/* Export macro of libgnuradio-thresh. */
#ifndef INCLUDED_THRESH_API_H
#define INCLUDED_THRESH_API_H

#include <gnuradio/attributes.h>

#ifdef gnuradio_thresh_EXPORTS
#define THRESH_API __GR_ATTR_EXPORT
#else
#define THRESH_API __GR_ATTR_IMPORT
#endif

#endif /* INCLUDED_THRESH_API_H */
