// Nothing but a name: linking against this library makes the real JACK library a dependency of the one that
// serialises its requests, by the real library's full path (this library's soname), so the two names never meet.
