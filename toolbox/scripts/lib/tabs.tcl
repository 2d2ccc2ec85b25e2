# A tab notebook drawn on a canvas. The canvas command moves to another
# name and the notebook's command takes its place. Tab frames are children
# of the canvas named after the widget, ".f" and the tab's index.

namespace eval ::tabs {
    variable Tabs
    array set Tabs {}
}

proc tabs {w args} {
    array set opt {-width 350 -height 375 -onActivate {}}
    foreach {key value} $args {
        if {![info exists opt($key)]} {
            error "unknown option \"$key\""
        }
        set opt($key) $value
    }
    canvas $w -width $opt(-width) -height $opt(-height) -highlightthickness 0 \
        -borderwidth 0
    rename $w ::tabs::canvas$w
    set ::tabs::Tabs($w,labels) {}
    set ::tabs::Tabs($w,active) -1
    set ::tabs::Tabs($w,pending) 0
    set ::tabs::Tabs($w,onActivate) $opt(-onActivate)
    interp alias {} $w {} ::tabs::Command $w
    bind $w <Destroy> [list ::tabs::Forget %W $w]
    return $w
}

proc ::tabs::Forget {window w} {
    variable Tabs
    if {$window ne $w} {
        return
    }
    catch {interp alias {} $w {}}
    array unset Tabs $w,*
}

proc ::tabs::Command {w cmd args} {
    variable Tabs
    switch -exact -- $cmd {
        add {
            set label [lindex $args 0]
            set index [llength $Tabs($w,labels)]
            lappend Tabs($w,labels) $label
            set f [frame $w.f$index]
            if {$index == 0} {
                Activate $w 0
            } else {
                Schedule $w
            }
            return $f
        }
        configure {
            foreach {key value} $args {
                switch -exact -- $key {
                    -onActivate { set Tabs($w,onActivate) $value }
                    default {
                        ::tabs::canvas$w configure $key $value
                    }
                }
            }
            Schedule $w
            return
        }
        getActiveByIndex {
            return $Tabs($w,active)
        }
        getActiveByName {
            if {$Tabs($w,active) < 0} {
                return ""
            }
            return [lindex $Tabs($w,labels) $Tabs($w,active)]
        }
    }
    return [::tabs::canvas$w $cmd {*}$args]
}

proc ::tabs::Activate {w index} {
    variable Tabs
    set Tabs($w,active) $index
    Schedule $w
    if {$Tabs($w,onActivate) ne ""} {
        uplevel #0 $Tabs($w,onActivate)
    }
}

proc ::tabs::Schedule {w} {
    variable Tabs
    if {!$Tabs($w,pending)} {
        set Tabs($w,pending) 1
        after idle [list ::tabs::Redraw $w]
    }
}

# One arc of the tab outline: a quarter circle of radius 3.
proc ::tabs::Arc {c x y start color} {
    $c create arc [expr {$x - 3}] [expr {$y - 3}] [expr {$x + 3}] [expr {$y + 3}] \
        -start $start -extent 90 -style arc -outline $color
}

proc ::tabs::Redraw {w} {
    variable Tabs
    if {![info exists Tabs($w,pending)]} {
        return
    }
    set Tabs($w,pending) 0
    set c ::tabs::canvas$w
    $c delete all
    set width [expr {[$c cget -width] - 2}]
    set height [expr {[$c cget -height] - 2}]
    set active $Tabs($w,active)
    set bg [$c cget -background]
    set x 14
    set boxes {}
    set i 0
    foreach label $Tabs($w,labels) {
        set y [expr {$i == $active ? 7 : 10}]
        set id [$c create text $x $y -text $label -anchor nw -tags [list tab$i label]]
        # Canvas items do not read the option database; the widgets' font does.
        set font [option get $w font Font]
        if {$font ne ""} {
            $c itemconfigure $id -font $font
        }
        lassign [$c bbox $id] x1 y1 x2 y2
        if {$i == $active} {
            set box [list [expr {$x1 - 12}] [expr {$y1 - 4}] [expr {$x2 + 12}] [expr {$y2 + 4}]]
        } else {
            set box [list [expr {$x1 - 9}] [expr {$y1 - 2}] [expr {$x2 + 9}] [expr {$y2 + 2}]]
        }
        lappend boxes $box
        set x [expr {$x2 + 20}]
        incr i
    }
    set top 0
    if {$active >= 0} {
        set top [lindex $boxes $active 3]
    }
    set i 0
    foreach box $boxes {
        lassign $box x1 y1 x2 y2
        if {$i != $active} {
            # Inactive tabs stand down to the panel's border.
            set y2 $top
            set r [$c create rectangle $x1 $y1 $x2 $y2 -fill $bg -outline "" -tags tab$i]
            $c lower $r
            $c bind tab$i <Button-1> [list ::tabs::Activate $w $i]
        }
        if {$i != $active + 1 || $active < 0} {
            $c create line $x1 $y2 $x1 [expr {$y1 + 3}] -fill white
            Arc $c [expr {$x1 + 3}] [expr {$y1 + 3}] 90 white
        }
        $c create line [expr {$x1 + 3}] $y1 [expr {$x2 - 3}] $y1 -fill white
        Arc $c [expr {$x2 - 3}] [expr {$y1 + 3}] 0 white
        if {$i != $active - 1} {
            $c create line $x2 [expr {$y1 + 3}] $x2 $y2 -fill black
        }
        if {$i == $active} {
            $c create line [expr {$x2 - 1}] [expr {$y1 + 3}] [expr {$x2 - 1}] $y2 -fill gray
        }
        incr i
    }
    # The panel's border, open under the active tab.
    if {$active >= 0} {
        lassign [lindex $boxes $active] ax1 ay1 ax2 ay2
        $c create line 1 $top $ax1 $top -fill white
        $c create line $ax2 $top $width $top -fill white
    } else {
        $c create line 1 $top $width $top -fill white
    }
    $c create line 1 $top 1 $height -fill white
    $c create line 2 [expr {$height - 1}] [expr {$width - 1}] [expr {$height - 1}] -fill gray
    $c create line 1 $height [expr {$width + 1}] $height -fill black
    $c create line [expr {$width - 1}] [expr {$top + 1}] [expr {$width - 1}] $height -fill gray
    $c create line $width $top $width [expr {$height + 1}] -fill black
    $c raise label
    # Only the active tab's frame shows.
    set i 0
    foreach label $Tabs($w,labels) {
        if {$i == $active} {
            place $w.f$i -in $w -x 10 -y [expr {$top + 10}] \
                -width [expr {$width - 20}] -height [expr {$height - $top - 20}]
            raise $w.f$i
        } else {
            place forget $w.f$i
        }
        incr i
    }
}
