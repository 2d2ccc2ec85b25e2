# A modal dialog, after Tk's own dialog procedure.

namespace eval ::DialogWin {
    variable choice
    array set choice {}
}

# Shows the dialog and returns the index of the pressed button, or -1 when
# the dialog was destroyed otherwise.
proc DialogWin {w title text bitmap default args} {
    variable ::DialogWin::choice
    catch {destroy $w}
    toplevel $w -class Dialog
    wm title $w $title
    wm iconname $w Dialog
    wm protocol $w WM_DELETE_WINDOW {#}
    set parent [winfo toplevel [winfo parent $w]]
    if {[winfo viewable $parent]} {
        wm transient $w $parent
    }

    frame $w.bot -relief raised -borderwidth 1
    pack $w.bot -side bottom -fill both
    frame $w.top -relief raised -borderwidth 1
    pack $w.top -side top -fill both -expand 1

    # The dialog is 4 inches wide whatever its text: an empty frame holds
    # the width, and the message wraps within what the paddings and the
    # bitmap leave of it.
    set width [winfo pixels $w 4i]
    set pad [winfo pixels $w 3m]
    frame $w.width -width $width -height 0
    pack $w.width -side top
    set room [expr {$width - 2 * $pad - 2 * [$w.top cget -borderwidth]}]
    if {$bitmap ne ""} {
        label $w.bitmap -bitmap $bitmap
        pack $w.bitmap -in $w.top -side left -padx $pad -pady $pad
        set room [expr {$room - [winfo reqwidth $w.bitmap] - 2 * $pad}]
    }
    message $w.msg -justify left -aspect 500 -text $text -width $room
    pack $w.msg -in $w.top -side right -expand 1 -fill both -padx $pad -pady $pad

    set i 0
    foreach label $args {
        button $w.button$i -text $label -command [list set ::DialogWin::choice($w) $i]
        if {$i == $default} {
            $w.button$i configure -default active
        } else {
            $w.button$i configure -default normal
        }
        grid $w.button$i -in $w.bot -column $i -row 0 -sticky ew -padx 10 -pady 4
        grid columnconfigure $w.bot $i -weight 1
        incr i
    }

    if {$default >= 0 && $default < [llength $args]} {
        bind $w <Return> [list ::DialogWin::Flash $w $default]
    }
    bind $w <Destroy> [list ::DialogWin::Destroyed %W $w]

    DialogSetGeometry $w

    set oldFocus [focus]
    set oldGrab [grab current $w]
    set grabStatus ""
    if {$oldGrab ne ""} {
        set grabStatus [grab status $oldGrab]
    }
    catch {grab $w}
    if {$default >= 0 && $default < [llength $args]} {
        focus $w.button$default
    } else {
        focus $w
    }

    set choice($w) ""
    vwait ::DialogWin::choice($w)
    set result $choice($w)
    unset choice($w)

    catch {focus $oldFocus}
    if {[winfo exists $w]} {
        bind $w <Destroy> {}
        destroy $w
    }
    if {$oldGrab ne "" && [winfo exists $oldGrab]} {
        if {$grabStatus eq "global"} {
            catch {grab -global $oldGrab}
        } else {
            catch {grab $oldGrab}
        }
    }
    return $result
}

proc ::DialogWin::Flash {w index} {
    $w.button$index configure -relief sunken
    update idletasks
    after 100
    $w.button$index configure -relief raised
    set ::DialogWin::choice($w) $index
}

proc ::DialogWin::Destroyed {window w} {
    if {$window eq $w && [info exists ::DialogWin::choice($w)]} {
        set ::DialogWin::choice($w) -1
    }
}

# Centres a window on the screen.
proc DialogSetGeometry {w} {
    wm withdraw $w
    update idletasks
    set x [expr {[winfo screenwidth $w] / 2 - [winfo reqwidth $w] / 2}]
    set y [expr {[winfo screenheight $w] / 2 - [winfo reqheight $w] / 2}]
    set parent [winfo parent $w]
    if {$parent ne "" && $parent ne "."} {
        set x [expr {$x - [winfo vrootx $parent]}]
        set y [expr {$y - [winfo vrooty $parent]}]
    }
    wm geometry $w +$x+$y
    wm deiconify $w
}
