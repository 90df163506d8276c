package com.ostrovane.kvwidgets.explorer;

/** One variable of a data file as the browser lists it. */
public class Variable {
    public final String name;
    public final String className;
    public final String preview;

    public Variable(String name, String className, String preview) {
        this.name = name;
        this.className = className;
        this.preview = preview;
    }
}
