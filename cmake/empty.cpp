// Translation unit of a platform library that has no sources yet.
