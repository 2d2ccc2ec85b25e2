// The product's own texts: its name as every message, question and log
// header shows it, and the release texts of the log header. Every module that
// names the product takes it from here; nothing else defines it.
#pragma once

#define PRODUCT_NAME "Pellor KEL Server"
#define PRODUCT_VERSION_TEXT "1.0.0"
#define PRODUCT_BUILD_TEXT "build-1"
#define PRODUCT_BUILD_OPTION_TEXT "release"
