package com.ostrovane.kvwidgets.explorer.control;

import java.io.File;

/** Told of changes in the current folder's subtree, on the native monitor thread. */
public interface DirectoryListener {
    void contentsChanged(File file);

    void disconnected();
}
