(function(){var el=__FIND__(__SEL__);if(!el)return null;
el.scrollIntoView({block:'center',inline:'center'});
var r=el.getBoundingClientRect();return {x:r.left+r.width/2,y:r.top+r.height/2};})()
