# The image sources and the libraries they read with. Each block looks for one library and,
# when it is there, adds its source file, its link, its KX_HAVE_ definition and its formats to
# KX_FORMATS_ON; else its formats to KX_FORMATS_OFF.
