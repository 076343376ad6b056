(function(){var el=__FIND__(__SEL__);if(!el)return null;
el.scrollIntoView({block:'center',inline:'center'});
var r=el.getBoundingClientRect(),o=__OFFSET__(el);return {x:r.left+r.width/2,y:r.top+r.height/2,dx:o.x,dy:o.y};})()
