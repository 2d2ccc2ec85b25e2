# Debug and warning output shared by the toolbox's scripts.

# Prints the text on standard output when PELLOR_DEBUG is set and not empty.
proc debug {text} {
    catch {
        if {$::env(PELLOR_DEBUG) ne ""} {
            puts stdout $text
        }
    }
}

proc warn {text} {
    puts stderr $text
}
