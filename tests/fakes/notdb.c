/* A shared library that is not the database back end: it exports none of
 * the back end's entry points, only an unrelated one. Tests install it
 * under the back end's file name. */
int notdb_version(void) { return 7; }
