# A progress bar: a frame whose command moves to another name. A label in
# inverted colours fills the frame; a clipping frame from the done fraction
# on holds a second label in normal colours, shifted so the texts line up.

namespace eval ::ProgressBar {
    variable template
    variable shown
    variable percent
    variable colors
    array set template {}
    array set shown {}
    array set percent {}
    array set colors {}
}

proc progress_bar {w args} {
    array set opt {-foreground blue -background white -relief sunken
                   -borderwidth 2 -text __SET__%}
    set frameOpts {}
    foreach {key value} $args {
        if {[info exists opt($key)]} {
            set opt($key) $value
        } else {
            lappend frameOpts $key $value
        }
    }
    frame $w -relief $opt(-relief) -borderwidth $opt(-borderwidth) {*}$frameOpts
    label $w.done -borderwidth 0 -background $opt(-foreground) \
        -foreground $opt(-background)
    frame $w.clip -borderwidth 0 -background $opt(-background)
    label $w.clip.todo -borderwidth 0 -background $opt(-background) \
        -foreground $opt(-foreground)
    place $w.done -x 0 -y 0 -relwidth 1 -relheight 1
    rename $w ::ProgressBar::frame$w
    set ::ProgressBar::template($w) $opt(-text)
    set ::ProgressBar::percent($w) ""
    interp alias {} $w {} ::ProgressBar::Command $w
    bind $w <Destroy> [list ::ProgressBar::Forget %W $w]
    ::ProgressBar::Set $w 0
    return $w
}

proc ::ProgressBar::Forget {window w} {
    if {$window ne $w} {
        return
    }
    catch {interp alias {} $w {}}
    foreach a {template shown percent} {
        unset -nocomplain ::ProgressBar::${a}($w)
    }
}

proc ::ProgressBar::Command {w cmd args} {
    switch -exact -- $cmd {
        set {
            return [Set $w [lindex $args 0]]
        }
        configure {
            set rest {}
            foreach {key value} $args {
                switch -exact -- $key {
                    -text {
                        set ::ProgressBar::template($w) $value
                        Show $w
                    }
                    -foreground {
                        $w.done configure -background $value
                        $w.clip.todo configure -foreground $value
                    }
                    -background {
                        $w.done configure -foreground $value
                        $w.clip configure -background $value
                        $w.clip.todo configure -background $value
                    }
                    default {
                        lappend rest $key $value
                    }
                }
            }
            if {$rest ne ""} {
                return [::ProgressBar::frame$w configure {*}$rest]
            }
            return
        }
    }
    return [::ProgressBar::frame$w $cmd {*}$args]
}

proc ::ProgressBar::Show {w} {
    set text [string map [list __SET__ $::ProgressBar::percent($w)] \
                  $::ProgressBar::template($w)]
    set ::ProgressBar::shown($w) $text
    $w.done configure -text $text
    $w.clip.todo configure -text $text
}

proc ::ProgressBar::Set {w p} {
    if {$p eq $::ProgressBar::percent($w)} {
        return
    }
    set ::ProgressBar::percent($w) $p
    Show $w
    set f [expr {$p / 100.0}]
    if {$f >= 1.0} {
        place forget $w.clip
        return
    }
    if {$f < 0.0} {
        set f 0.0
    }
    place $w.clip -relx $f -y 0 -relwidth [expr {1.0 - $f}] -relheight 1
    place $w.clip.todo -in $w.clip -relx [expr {-$f / (1.0 - $f)}] -y 0 \
        -relwidth [expr {1.0 / (1.0 - $f)}] -relheight 1
    return
}
