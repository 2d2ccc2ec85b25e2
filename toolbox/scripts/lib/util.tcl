# List, string and rectangle helpers.

proc assert {expression} {
    if {![uplevel 1 [list expr $expression]]} {
        error "ASSERT failed"
    }
}

# Removes length elements at offset (inserts the new ones there when length
# is 0 or less) and returns the removed elements.
proc lsplice {listVar offset length args} {
    upvar 1 $listVar list
    if {![info exists list]} {
        set list {}
    }
    if {$length <= 0} {
        set removed {}
        set list [linsert $list $offset {*}$args]
    } else {
        set last [expr {$offset + $length - 1}]
        set removed [lrange $list $offset $last]
        set list [lreplace $list $offset $last {*}$args]
    }
    return $removed
}

proc lshift {listVar} {
    upvar 1 $listVar list
    set first [lindex $list 0]
    set list [lrange $list 1 end]
    return $first
}

proc lpop {listVar} {
    upvar 1 $listVar list
    set last [lindex $list end]
    set list [lrange $list 0 end-1]
    return $last
}

proc lunshift {listVar value} {
    upvar 1 $listVar list
    if {![info exists list]} {
        set list {}
    }
    set list [linsert $list 0 $value]
}

proc lpush {listVar value} {
    upvar 1 $listVar list
    lappend list $value
}

proc lprepend {listVar args} {
    upvar 1 $listVar list
    if {![info exists list]} {
        set list {}
    }
    set list [concat $args $list]
    return $list
}

proc lmax {list} {
    set best [lindex $list 0]
    foreach v $list {
        if {$v > $best} {
            set best $v
        }
    }
    return $best
}

proc lmin {list} {
    set best [lindex $list 0]
    foreach v $list {
        if {$v < $best} {
            set best $v
        }
    }
    return $best
}

proc max {args} {
    return [lmax $args]
}

proc min {args} {
    return [lmin $args]
}

# Tcl 8.6 has its own lreverse with the same meaning; keep it.
if {[info commands lreverse] eq ""} {
    proc lreverse {list} {
        set out {}
        foreach v $list {
            set out [linsert $out 0 $v]
        }
        return $out
    }
}

proc map {list command} {
    set out {}
    foreach v $list {
        lappend out [uplevel 1 $command [list $v]]
    }
    return $out
}

proc string_delete {text start {end ""}} {
    if {$end eq ""} {
        set end $start
    }
    return [string replace $text $start $end]
}

proc rinset {rect inset} {
    lassign $rect x1 y1 x2 y2
    return [list [expr {$x1 + $inset}] [expr {$y1 + $inset}] \
                 [expr {$x2 - $inset}] [expr {$y2 - $inset}]]
}

proc roffset {rect offset} {
    set out {}
    foreach v $rect {
        lappend out [expr {$v + $offset}]
    }
    return $out
}

proc rintersect {a b} {
    lassign $a ax1 ay1 ax2 ay2
    lassign $b bx1 by1 bx2 by2
    return [list [max $ax1 $bx1] [max $ay1 $by1] [min $ax2 $bx2] [min $ay2 $by2]]
}

proc runion {a b} {
    lassign $a ax1 ay1 ax2 ay2
    lassign $b bx1 by1 bx2 by2
    return [list [min $ax1 $bx1] [min $ay1 $by1] [max $ax2 $bx2] [max $ay2 $by2]]
}

# A linear congruential generator: 0 <= result < n. A second argument
# becomes the state.
proc random {n {seed ""}} {
    global _ran
    if {$seed ne ""} {
        set _ran $seed
    }
    set _ran [expr {($_ran * 9301 + 49297) % 233280}]
    return [expr {int($n * $_ran / 233280.0)}]
}
set _ran [clock seconds]
